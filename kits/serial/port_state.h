// SPDX-License-Identifier: MIT
// The port model's record and the operations its parts share (private to
// port_model.cpp, port_transmit.cpp and port_lines.cpp): one record for the
// one port, its rings, and the state of its line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kits/serial/port_model.h"
#include "kits/serial/serial_kit.h"

namespace port_parts {

constexpr int16_t kLastPort = 34;
// Receive faults waiting in the stream at once; later ones are dropped.
constexpr std::size_t kFaultSlots = 16;

// --- the receive ring ---------------------------------------------------------------

struct RxFault {
  uint64_t at;  // the count of bytes taken when it is due
  int16_t value;
};

struct RxRing {
  std::array<uint8_t, kRxRingSize> bytes{};
  std::size_t head = 0;
  std::size_t count = 0;
  uint64_t taken = 0;  // bytes ever taken out
  std::array<RxFault, kFaultSlots> faults{};
  std::size_t fault_count = 0;
  // Per slot, 1 where the byte is the far end's echo of a hidden line (as
  // the trace engine decided when it entered), and how many such bytes the
  // ring holds: while none, a take looks at no mark.
  std::array<uint8_t, kRxRingSize> echo{};
  std::size_t echo_held = 0;

  bool full() const { return count == bytes.size(); }
  bool empty() const { return count == 0 && fault_count == 0; }
  void clear() {
    head = count = 0;
    fault_count = 0;
    echo_held = 0;
  }
  // The free stretch after the last byte, for a read straight into the ring.
  std::span<uint8_t> free_run() {
    const std::size_t n = bytes.size();
    const std::size_t tail = (head + count) % n;
    return {bytes.data() + tail, std::min(n - count, n - tail)};
  }
};

// --- the transmit ring ----------------------------------------------------------
//
// Indices run freely: `tail` advances as bytes are queued, `head` as they
// leave (or all at once, when they are discarded).
struct TxRing {
  std::array<uint8_t, kTxRingSize> bytes{};
  uint64_t head = 0;
  uint64_t tail = 0;
  // Where the queued bytes wrap round the ring's end, they are gathered
  // here and leave in one write: a frame cut in two costs the far end a
  // second wake-up.
  std::array<uint8_t, kTxRingSize> gather{};

  std::size_t count() const { return static_cast<std::size_t>(tail - head); }
};

struct PortModel {
  bool open = false;
  int16_t number = -1;
  bool gone = false;  // the line went away: carrier lost for good
  bool flow = false;
  bool putting = false;  // inside port_putc or port_write: its pump leaves the ring alone
  int pumps_unread = 0;  // pumps since the line was last read
  bool read_now = true;  // a sleep's poll reported input or a hang-up
  RxRing rx;
  // The marks of the run the last take gave (port_run_echoes).
  std::array<uint8_t, kRxRingSize> run_echo{};
  std::size_t run_length = 0;
  std::size_t run_echoes = 0;
  TxRing tx;
  std::size_t tx_peak = 0;
  // The driver's output queue as last asked, and for how many more kit
  // calls that answer stands while nothing moves.
  long outq = 0;
  int outq_valid = 0;
};

extern PortModel port;

// -2 for a number no port can have, -6 for a port not open, else 0.
int16_t check_port(int16_t number);

// --- the transmit ring and its holds (port_transmit.cpp) ---------------------------
void tx_discard();
// Whether RTS/CTS flow control holds the transmitter, and whether any hold
// does (CTS, XOFF, a transmitter the line itself stopped).
bool held_by_cts(const LineStatus& s);
bool tx_held(const LineStatus& s);
// Bytes from the transmit ring onto the line until it is empty, the line
// takes no more or a hold keeps them back. True when bytes left.
bool transmit();

// --- the carrier and the modem lines (port_lines.cpp) ------------------------------
// The line's modem lines and holds as the model sees them (the carrier
// rules applied). False when the line has no modem lines.
bool status_now(LineStatus& s);
// The line's own output queue, asked seldom.
long output_queued();
// The line went away: stop touching it, and drop what can never leave.
void mark_gone();

}  // namespace port_parts
