// SPDX-License-Identifier: MIT
// Printer port: the PC BIOS printer service on Linux.
//
// Printer port p (0..2; LPT1 is 0) is the name LPT<p+1> in the current
// directory when that name exists there (a link to /dev/usb/lp0, a FIFO, or
// a regular file, which is appended to), otherwise /dev/lp<p>. A link whose
// target text is socket://HOST[:PORT] (9100 when left out) is a TCP
// connection to the raw printing port of a network printer instead. Bytes
// are written in order through a buffer of the layer's own; all of them
// reach the device when the port is closed, and at the latest when the
// program ends.
//
// Status bytes follow the BIOS: bit 0 time-out, bit 3 I/O error, bit 4
// selected, bit 5 out of paper, bit 7 not busy. A ready printer reads 0x90.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace printer {

// Status bits as the BIOS reports them.
inline constexpr uint8_t kTimeOut = 0x01;
inline constexpr uint8_t kIoError = 0x08;
inline constexpr uint8_t kSelected = 0x10;
inline constexpr uint8_t kOutOfPaper = 0x20;
inline constexpr uint8_t kNotBusy = 0x80;
inline constexpr uint8_t kReady = kSelected | kNotBusy;

inline constexpr uint16_t kPorts = 3;
// Bytes queued before they are written out: one write() each.
inline constexpr std::size_t kQueueSize = 64 * 1024;
// A network printer that takes no byte for this long has timed out, as has
// one that cannot be connected to within it.
inline constexpr int kTimeOutMs = 20'000;

// The part of a port that printer_putc uses without a call. `limit` is 0
// while the port is closed, so that the first byte goes the long way and
// opens it; it stays below kQueueSize. The bytes are char8_t, not uint8_t:
// a store of one cannot change the counters, so a loop of printer_putc
// keeps them in registers.
struct PortQueue {
  uint32_t queued = 0;      // bytes in `bytes`, not written yet
  uint32_t limit = 0;       // a byte below this is only stored
  uint8_t status = kReady;  // what a stored byte reports
  std::array<char8_t, kQueueSize> bytes{};
};
extern std::array<PortQueue, kPorts> queues;

// The long way of printer_putc: opens the port, notes the progress, writes
// the queue out when full.
uint8_t putc_slow(uint16_t port, uint8_t byte);

}  // namespace printer

// The port's status, opening the device first when it is not open yet.
// A device that cannot be opened (or a port above 2) reads kTimeOut, as
// does a network printer that cannot be reached; a Linux printer device
// reports out of paper and error through LPGETSTATUS; a FIFO, a regular
// file, a connected network printer or any other device is always ready. A
// port whose output has failed reads kIoError until it is closed, one whose
// network printer took nothing for kTimeOutMs reads kTimeOut.
uint8_t printer_status(uint16_t port);

// Queues one byte for the port, opening the device if needed; the queue is
// written out when full. Returns the status after the byte, as the BIOS
// would; a byte that cannot be delivered leaves kIoError (or kTimeOut when
// the device never opened or the network printer stopped taking bytes)
// set. Mostly one store: the rest happens every few hundred bytes.
inline uint8_t printer_putc(uint16_t port, uint8_t byte) {
  if (port < printer::kPorts) {
    printer::PortQueue& queue = printer::queues[port];
    if (queue.queued < queue.limit) {
      queue.bytes[queue.queued++] = static_cast<char8_t>(byte);
      return queue.status;
    }
  }
  return printer::putc_slow(port, byte);
}

// Writes out everything queued for the port and closes its device; a
// network printer's connection is closed once the printer has taken the
// last byte. The next status query or byte opens it again. Returns 0 when
// every byte since the device was opened reached it, kCloseTimedOut when a
// network printer stopped taking them (for kTimeOutMs), -1 otherwise; 0
// when it was not open.
inline constexpr int16_t kCloseTimedOut = -2;
int16_t printer_close(uint16_t port);

// Why the port's network printer could not be had, the last time it was
// opened: the form of its address, the host's lookup, or the connect (such
// as "cannot connect: Connection refused"); "" when nothing failed there.
// Kept after printer_close, until the port is opened again.
const char* printer_trouble(uint16_t port);

// Every port back as at program start: devices closed, what was queued
// dropped. For tests, so that one that failed half-way leaves nothing to
// the next.
void printer_reset();
