// SPDX-License-Identifier: MIT
// The serial kit's UART driver, written once over any line (port_model.h):
// the rings, the checks, the holds, the modem-line state and the carrier
// rules.
//
// The interrupt handler's work is done at the start of every operation and
// during every sleep of the console kit (kit_wait.h), which sleeps in poll()
// on the line's descriptor: bytes from the line into the receive ring, and
// from the transmit ring onto the line. The program's own calls are the
// whole of it: the kit starts no thread.
//
// Sending, the same on every line: queued bytes leave in large writes. A
// burst of port_putc calls is written when the ring is full or at the
// program's next kit call other than port_putc; port_write and port_puts
// write what they queue at once (a frame, a command line). A sleep wants
// POLLOUT while bytes wait that no hold keeps back, so a line that took no
// more wakes it as soon as it takes bytes again. The hold (CTS under flow
// control, XOFF, a transmitter the line itself stopped) is decided here,
// before each write, on every path; a back-end never holds bytes back of
// its own accord.
//
// Every byte passes through rx_entered() on its way into the receive ring
// and through tx_left() on its way out of the transmit ring.
#include "kits/serial/port_model.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include <time.h>

#include "kits/console/kit_wait.h"
#include "kits/console/tick_time.h"
#include "kits/serial/line_trace.h"
#include "kits/serial/serial_kit.h"
#include "kits/support/byte_runs.h"
#include "kits/support/check.h"

namespace {

constexpr int16_t kLastPort = 34;
constexpr int32_t kMinBaud = 10;
constexpr int32_t kMaxBaud = 115200;
constexpr int64_t kCloseDrainNs = 2'000'000'000;
// A burst's bytes are written at the latest when the ring is full.
constexpr std::size_t kTxBatch = kTxRingSize;
// A ring holding bytes is refilled only once this much is free: reads of a
// few bytes each into a nearly full ring would cost a system call a byte.
constexpr std::size_t kRxRefillRoom = 2048;
// When the line is read is decided here alone (a back-end reads when it is
// asked, and on Linux each read is a system call): at once after a sleep
// that input or a hang-up ended, and again at once while reads fill the
// room they are given; otherwise only every so many pumps. With the ring
// empty that is every kRxPumpsWhileEmpty pumps: a stream arrives in a few
// large reads, and a polling loop, which sleeps after a few dozen fruitless
// calls, still sees a byte at once. While the ring holds bytes the program
// has something to take, and more seldom still while it holds more than a
// few lines, so that the line is read when the program has nearly caught up
// and has let it fill (a pseudo-terminal or a socket read a few lines at a
// time costs a system call and a wake-up of the far end each). Inside a
// burst of port_putc calls the program reads nothing until the burst ends
// (its next other call reads at once): the line's own buffer holds what
// comes meanwhile.
constexpr int kRxPumpsWhileEmpty = 128;
constexpr int kRxPumpsWhileFull = 64 * kRxPumpsWhileEmpty;
constexpr std::size_t kRxLowWater = 512;
constexpr int kRxPumpsWhileHolding = 1024 * kRxPumpsWhileEmpty;
constexpr int kRxPumpsWhilePutting = 16 * kRxPumpsWhileEmpty;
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

  bool full() const { return count == bytes.size(); }
  bool empty() const { return count == 0 && fault_count == 0; }
  void clear() {
    head = count = 0;
    fault_count = 0;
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
  TxRing tx;
  std::size_t tx_peak = 0;
  // The driver's output queue as last asked, and for how many more kit
  // calls that answer stands while nothing moves.
  long outq = 0;
  int outq_valid = 0;
};

PortModel port;

// Every byte entering the receive ring passes here.
void rx_entered(std::span<const uint8_t> bytes) {
  line_trace_rx(bytes);
  port.rx.count += bytes.size();
}

// Every byte leaving the transmit ring passes here.
void tx_left(std::span<const uint8_t> bytes) { port.tx.head += bytes.size(); }

void tx_discard() { port.tx.head = port.tx.tail; }

bool status_now(LineStatus& s) {
  const bool lines = line_status(s);
  if (!lines) {
    // No modem lines: carrier present and CTS raised until the line goes.
    s.cts = s.dcd = s.dsr = true;
    s.ri = false;
  }
  if (port.gone) { s.cts = s.dcd = s.dsr = s.ri = false; }
  return lines;
}

// The line's own output queue. A program waiting for the transmitter asks
// for it over and over; between two moves of the line the answer is kept
// for a few calls instead of a system call each time.
constexpr int kOutqCalls = 16;
long output_queued() {
  if (port.outq_valid > 0) {
    --port.outq_valid;
    return port.outq;
  }
  port.outq = line_output_queued();
  port.outq_valid = port.outq > 0 ? kOutqCalls : 0;
  return port.outq;
}

bool held_by_cts(const LineStatus& s) { return port.flow && !s.cts; }
bool tx_held(const LineStatus& s) { return held_by_cts(s) || s.xoff || s.stopped; }

// The line went away: stop touching it. What waits to be sent can never
// leave, so it is dropped, and callers waiting for an empty transmitter are
// not held forever.
void mark_gone() {
  port.gone = true;
  tx_discard();
}

// --- sending -------------------------------------------------------------------------

// The queued bytes from the front: the ring's own stretch, or, where they
// wrap, all of them gathered.
std::span<const uint8_t> tx_queued_run() {
  TxRing& tx = port.tx;
  const std::size_t queued = tx.count();
  const std::size_t at = static_cast<std::size_t>(tx.head % kTxRingSize);
  const std::size_t first = std::min(queued, kTxRingSize - at);
  const uint8_t* const ring = tx.bytes.data();
  if (first == queued) return {ring + at, queued};
  std::copy_n(ring + at, first, tx.gather.begin());
  std::copy_n(ring, queued - first, tx.gather.begin() + static_cast<long>(first));
  return {tx.gather.data(), queued};
}

// --- the interrupt handler's work ---------------------------------------------

// Bytes from the line into the receive ring.
bool receive() {
  bool moved = false;
  if (port.rx.count != 0 && port.rx.bytes.size() - port.rx.count < kRxRefillRoom) return false;
  // An empty ring starts again at its front, so that the read has the
  // whole ring as one stretch: a read cut at the ring's end costs a
  // second one.
  if (port.rx.count == 0) port.rx.head = 0;
  while (!port.rx.full() && !port.gone) {
    const std::span<uint8_t> run = port.rx.free_run();
    const long n = line_read(run.data(), run.size());
    if (n < 0) mark_gone();
    if (n <= 0) break;
    rx_entered(run.first(static_cast<std::size_t>(n)));
    moved = true;
    // A read that took less than its room found the line empty.
    if (static_cast<std::size_t>(n) < run.size()) break;
  }
  return moved;
}

// Bytes from the transmit ring onto the line until it is empty, the line
// takes no more or a hold keeps them back. The hold is looked at before
// every write: a line may take a byte a write (the simulated one, whose far
// end answers each), and an answer that holds the transmitter stops the
// very next byte. True when bytes left.
bool transmit() {
  bool moved = false;
  for (std::size_t bound = 0; bound < 2 * kTxRingSize && !port.gone; ++bound) {
    const std::span<const uint8_t> run = tx_queued_run();
    if (run.empty()) break;
    LineStatus s;
    status_now(s);
    if (tx_held(s)) break;
    const long n = line_write(run.data(), run.size());
    if (n < 0) mark_gone();
    if (n <= 0) break;
    tx_left(run.first(static_cast<std::size_t>(n)));
    moved = true;
  }
  return moved;
}

bool pump() {
  if (!port.open || port.gone) return false;
  bool moved = false;
  const int every = port.putting                  ? kRxPumpsWhilePutting
                    : port.rx.count == 0          ? kRxPumpsWhileEmpty
                    : port.rx.count < kRxLowWater ? kRxPumpsWhileFull
                                                  : kRxPumpsWhileHolding;
  if (port.read_now || ++port.pumps_unread >= every) {
    port.read_now = false;
    port.pumps_unread = 0;
    moved = receive();
  }
  if (!port.putting && port.tx.count() != 0 && transmit()) moved = true;
  if (moved) port.outq_valid = 0;
  return moved;
}

int poll_fd(short* events) {
  if (!port.open || port.gone) return -1;
  // A held transmitter takes nothing however ready the line is: asking to
  // write then would end every sleep at once for as long as the hold lasts.
  bool want_write = port.tx.count() != 0;
  if (want_write) {
    LineStatus s;
    status_now(s);
    want_write = !tx_held(s);
  }
  const bool want_read = !port.rx.full();
  short e = 0;
  const int fd = line_poll_fd(want_read, want_write, &e);
  if (!want_read) e &= static_cast<short>(~POLLIN);
  if (!want_write) e &= static_cast<short>(~POLLOUT);
  *events = e;
  return (fd >= 0 && e != 0) ? fd : -1;
}

void poll_result(short revents) {
  line_poll_result(revents);
  // Input or a hang-up ended the sleep: the pump after it reads, whatever
  // the ring holds (or the next poll returns at once again).
  if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) port.read_now = true;
}

void emergency_restore() {
  if (port.open) line_emergency_restore();
}

constexpr PortWaitHook kHook = {pump, poll_fd, poll_result, emergency_restore};

// -2 for a number no port can have, -6 for a port not open, else 0.
int16_t check_port(int16_t number) {
  if (number < 0 || number > kLastPort) return kPortBadNumber;
  if (!port.open || port.number != number) return kPortNotOpen;
  return 0;
}

void forget() {
  kit_set_port_hook(nullptr);
  port.open = false;
  port.number = -1;
  port.gone = false;
  port.flow = false;
  port.rx.clear();
  port.tx.head = port.tx.tail = 0;
}

}  // namespace

// --- for the back-ends -------------------------------------------------------------

void port_rx_fault(int16_t value) {
  RxRing& rx = port.rx;
  if (rx.fault_count == kFaultSlots) return;
  rx.faults[rx.fault_count++] = {rx.taken + rx.count, value < 0 ? value : int16_t{-1}};
}

std::size_t port_rx_count() { return port.rx.count + port.rx.fault_count; }
std::size_t port_tx_peak() { return port.tx_peak; }
std::size_t port_tx_queued() { return port.open ? port.tx.count() : 0; }

void port_model_reset() {
  if (port.open) forget();
  port.tx_peak = 0;
}

// --- the kit operations ---------------------------------------------------------------

int16_t port_define(int16_t number, uint16_t io_base, int16_t vector, int16_t pic_port, int16_t irq,
                    int16_t, int16_t, int16_t, int16_t, int16_t, int16_t) {
  const int16_t r = line_define(number, io_base, vector, pic_port, irq);
  if (number < 0 || number > kLastPort) return kPortBadNumber;
  return r;
}

int16_t port_open(int16_t number, int16_t mode, uint16_t, uint16_t, int32_t baud, int16_t parity,
                  int16_t stop_bits, int16_t data_bits, int16_t dtr, int16_t rts) {
  if (number < 0 || number > kLastPort) return kPortBadNumber;
  if (baud < kMinBaud || baud > kMaxBaud || parity < 0 || parity > 2 || stop_bits < 1 ||
      stop_bits > 2 || data_bits < 5 || data_bits > 8 || mode < 1 || mode > 3) {
    return kPortBadArgument;
  }
  // One line at a time: line_open refuses a second one and names it.
  const int16_t r = line_open(number, baud, parity, stop_bits, data_bits, dtr != 0, rts != 0);
  if (r != 0) return r;
  port.number = number;
  port.gone = false;
  port.flow = false;
  port.rx.clear();
  port.rx.taken = 0;
  port.read_now = true;
  port.pumps_unread = 0;
  port.tx.head = port.tx.tail = 0;
  port.open = true;
  line_trace_modem("DTR", dtr != 0);
  line_trace_modem("RTS", rts != 0);
  kit_set_port_hook(&kHook);
  return 0;
}

int16_t port_enable(int16_t number, int16_t) {
  if (const int16_t e = check_port(number)) return e;
  kit_pump();
  return line_enable();
}

int16_t port_close(int16_t number) {
  if (const int16_t e = check_port(number)) return e;
  // Let what is queued leave, for at most two seconds.
  const int64_t until = kit_now_ns() + kCloseDrainNs;
  for (;;) {
    kit_pump();
    if (port.gone || (port.tx.count() == 0 && line_output_queued() == 0)) break;
    const int64_t left = until - kit_now_ns();
    if (left <= 0) break;
    kit_sleep(left);
  }
  line_close();
  forget();
  return 0;
}

int16_t port_restore(int16_t number) {
  if (const int16_t e = check_port(number)) return e;
  kit_pump();
  if (!port.gone) line_restore();
  port.flow = false;
  return 0;
}

int16_t port_set_dtr(int16_t number, int16_t level) {
  if (const int16_t e = check_port(number)) return e;
  kit_step();
  if (!port.gone) line_set_dtr(level != 0);
  line_trace_modem("DTR", level != 0);
  return 0;
}

int16_t port_set_rts(int16_t number, int16_t level) {
  if (const int16_t e = check_port(number)) return e;
  kit_step();
  if (!port.gone) line_set_rts(level != 0);
  line_trace_modem("RTS", level != 0);
  return 0;
}

int16_t port_flush(int16_t number, int16_t which) {
  if (const int16_t e = check_port(number)) return e;
  if (which < 0 || which > 3) return kPortBadArgument;
  kit_pump();
  if (which & 1) port.rx.clear();
  if (which & 2) tx_discard();
  if (!port.gone) line_discard(which);
  return 0;
}

int16_t port_set_flow(int16_t number, int16_t, int16_t, int16_t rts_flow, int16_t cts_flow) {
  if (const int16_t e = check_port(number)) return e;
  kit_pump();
  const bool on = rts_flow != 0 || cts_flow != 0;
  if (!port.gone && line_set_flow(on) != 0) return kPortBadArgument;
  port.flow = on;
  return 0;
}

int16_t port_flow_signal(int16_t number, int16_t which) {
  if (const int16_t e = check_port(number)) return e;
  kit_step();
  if (!port.gone) line_flow_signal(which);
  return 0;
}

int16_t port_query(int16_t number, int16_t selector) {
  if (const int16_t e = check_port(number)) return e;
  kit_step();
  LineStatus s;
  switch (selector) {
    case kQueryRxEmpty: return port.rx.empty() ? 1 : 0;
    case kQueryTxEmpty:
      // The driver's queue is asked only when the ring alone cannot answer.
      if (port.gone) return 1;
      if (port.tx.count() != 0) return 0;
      return output_queued() == 0 ? 1 : 0;
    case kQueryTxEnabled: status_now(s); return tx_held(s) ? 0 : 1;
    case kQueryXoffHeld: status_now(s); return s.xoff ? 1 : 0;
    case kQueryCtsHeld: status_now(s); return held_by_cts(s) ? 1 : 0;
    default: return kPortBadArgument;
  }
}

int16_t port_line_status(int16_t number, int16_t reg, int16_t what) {
  if (check_port(number) != 0) return 0;
  kit_step();
  if (reg != 0 || what < 0 || what > 7) return kPortBadArgument;
  // The modem status register's upper half: CTS, DSR, RI, DCD.
  LineStatus s;
  status_now(s);
  const int msr = (s.cts ? 0x10 : 0) | (s.dsr ? 0x20 : 0) | (s.ri ? 0x40 : 0) | (s.dcd ? 0x80 : 0);
  line_trace_modem("DCD", s.dcd ? 1 : 0);
  return (msr >> what) & 1;
}

namespace {

// The next value of the receive ring: a byte, or a fault that is due.
int16_t rx_take() {
  RxRing& rx = port.rx;
  if (rx.fault_count > 0 && rx.faults[0].at == rx.taken) {
    const int16_t v = rx.faults[0].value;
    std::copy(rx.faults.begin() + 1, rx.faults.begin() + static_cast<long>(rx.fault_count),
              rx.faults.begin());
    --rx.fault_count;
    return v;
  }
  SR_CHECK(rx.count > 0);
  const uint8_t b = rx.bytes[rx.head];
  rx.head = (rx.head + 1) % rx.bytes.size();
  --rx.count;
  ++rx.taken;
  return b;
}

}  // namespace

int16_t port_getc(int16_t number) {
  if (const int16_t e = check_port(number)) return e;
  kit_step();
  if (port.rx.empty()) return kPortNoByte;
  const int16_t v = rx_take();
  kit_note_progress();
  return v;
}

int16_t port_getc_wait(int16_t number, int16_t ticks) {
  if (const int16_t e = check_port(number)) return e;
  const int64_t until = kit_tick() + (ticks > 0 ? ticks : 0);
  for (;;) {
    kit_pump();
    if (!port.rx.empty()) {
      const int16_t v = rx_take();
      kit_note_progress();
      return v;
    }
    const int64_t left = until - kit_tick();
    if (left <= 0) return kPortNoByte;
    // Up to the deadline: the sleep still ends with its tick, or sooner.
    kit_sleep(tick_start_ns(until) - kit_now_ns());
  }
}

namespace {

// A run from the front of the receive ring as port_read describes it; the
// ring holds something.
int16_t take_run(uint8_t* out, int16_t most, int16_t stop) {
  RxRing& rx = port.rx;
  SR_CHECK(!rx.empty());
  if (rx.fault_count > 0 && rx.faults[0].at == rx.taken) {
    const int16_t v = rx_take();
    kit_note_progress();
    return v;
  }
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(most), rx.count);
  if (rx.fault_count > 0) n = std::min<std::size_t>(n, rx.faults[0].at - rx.taken);
  // At most two stretches of the ring; each is searched for the stop byte
  // (with bit 7 clear or set) and copied whole.
  std::size_t taken = 0;
  while (taken < n) {
    const std::size_t run = std::min(n - taken, rx.bytes.size() - rx.head);
    const uint8_t* from = rx.bytes.data() + rx.head;
    std::size_t len = run;
    bool stopped = false;
    if (stop >= 0) {
      len = byte_runs::copy_through_stop(from, run, static_cast<uint8_t>(stop), out + taken);
      stopped = (from[len - 1] & 0x7F) == stop;
    } else {
      std::memcpy(out + taken, from, len);
    }
    taken += len;
    rx.head = (rx.head + len) % rx.bytes.size();
    if (stopped) break;
  }
  rx.count -= taken;
  rx.taken += taken;
  kit_note_progress();
  return static_cast<int16_t>(taken);
}

bool run_arguments_bad(const uint8_t* out, int16_t most, int16_t stop) {
  return out == nullptr || most < 1 || stop < -1 || stop > 0x7F;
}

}  // namespace

int16_t port_read(int16_t number, uint8_t* out, int16_t most, int16_t stop) {
  if (const int16_t e = check_port(number)) return e;
  if (run_arguments_bad(out, most, stop)) return kPortBadArgument;
  kit_step();
  if (port.rx.empty()) return kPortNoByte;
  return take_run(out, most, stop);
}

int16_t port_read_wait(int16_t number, uint8_t* out, int16_t most, int16_t stop, int16_t ticks) {
  if (const int16_t e = check_port(number)) return e;
  if (run_arguments_bad(out, most, stop)) return kPortBadArgument;
  // As port_getc_wait: one pump before the first look, sleeps that end with
  // their tick or at the first byte, and the deadline in whole ticks.
  const int64_t until = kit_tick() + (ticks > 0 ? ticks : 0);
  for (;;) {
    kit_pump();
    if (!port.rx.empty()) return take_run(out, most, stop);
    const int64_t left = until - kit_tick();
    if (left <= 0) return kPortNoByte;
    kit_sleep(tick_start_ns(until) - kit_now_ns());
  }
}

int16_t port_putc(int16_t number, int16_t byte) {
  if (const int16_t e = check_port(number)) return e;
  port.putting = true;
  kit_step();
  port.putting = false;
  if (port.gone) {
    kit_note_progress();
    return 0;  // nowhere to go: taken and dropped, as a dead line would
  }
  TxRing& tx = port.tx;
  if (tx.count() >= kTxRingSize) transmit();  // a full ring makes room if the line takes it
  const uint64_t t = tx.tail;
  const std::size_t queued = tx.count();
  if (queued >= kTxRingSize || line_refuses_tx()) return kPortTxFull;
  tx.bytes[t % kTxRingSize] = static_cast<uint8_t>(byte);
  line_trace_tx({&tx.bytes[t % kTxRingSize], 1});
  tx.tail = t + 1;
  port.tx_peak = std::max(port.tx_peak, queued + 1);
  kit_note_progress();
  if (queued + 1 >= kTxBatch) transmit();  // a batch: out now
  return 0;
}

int16_t port_write(int16_t number, const uint8_t* data, int16_t n) {
  if (const int16_t e = check_port(number)) return e;
  if (data == nullptr || n < 0) return kPortBadArgument;
  port.putting = true;
  kit_step();
  port.putting = false;
  if (port.gone) {
    kit_note_progress();
    return n;  // as port_putc: taken and dropped
  }
  if (n == 0) return 0;
  TxRing& tx = port.tx;
  if (tx.count() >= kTxRingSize) transmit();  // a full ring makes room if the line takes it
  const uint64_t t = tx.tail;
  const std::size_t queued = tx.count();
  if (queued >= kTxRingSize || line_refuses_tx()) return kPortTxFull;
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), kTxRingSize - queued);
  for (std::size_t done = 0; done < take;) {
    const std::size_t at = static_cast<std::size_t>((t + done) % kTxRingSize);
    const std::size_t run = std::min(take - done, kTxRingSize - at);
    std::copy_n(data + done, run, tx.bytes.begin() + static_cast<long>(at));
    line_trace_tx({&tx.bytes[at], run});
    done += run;
  }
  tx.tail = t + take;
  port.tx_peak = std::max(port.tx_peak, queued + take);
  kit_note_progress();
  transmit();  // what the program hands over whole leaves now
  return static_cast<int16_t>(take);
}

int16_t port_tx_free(int16_t number) {
  if (check_port(number) != 0) return 0;
  kit_step();
  const std::size_t queued = port.tx.count();
  // The driver's queue is asked only when the ring leaves room to answer.
  const long used =
      static_cast<long>(queued) + ((port.gone || queued >= kTxRingSize) ? 0 : output_queued());
  return static_cast<int16_t>(used >= kTxRingSize ? 0 : kTxRingSize - used);
}
