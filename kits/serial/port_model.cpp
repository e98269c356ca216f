// SPDX-License-Identifier: MIT
// The serial kit's UART driver, written once over any line (port_model.h):
// the rings, the checks, the holds, the modem-line state and the carrier
// rules. This file holds the record, the port's opening and closing, the
// interrupt handler's work and the receive ring; port_transmit.cpp the
// transmit ring and its holds; port_lines.cpp the carrier and the modem
// lines.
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

#include "kits/console/kit_wait.h"
#include "kits/console/tick_time.h"
#include "kits/serial/line_trace.h"
#include "kits/serial/port_state.h"
#include "kits/serial/serial_kit.h"
#include "kits/support/byte_runs.h"
#include "kits/support/check.h"

namespace port_parts {

PortModel port;

int16_t check_port(int16_t number) {
  if (number < 0 || number > kLastPort) return kPortBadNumber;
  if (!port.open || port.number != number) return kPortNotOpen;
  return 0;
}

}  // namespace port_parts

using namespace port_parts;

namespace {

constexpr int32_t kMinBaud = 10;
constexpr int32_t kMaxBaud = 115200;
constexpr int64_t kCloseDrainNs = 2'000'000'000;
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

// Every byte entering the receive ring passes here; the trace engine marks
// the echoes among them in the ring's parallel slots.
void rx_entered(std::span<const uint8_t> bytes) {
  const auto at = static_cast<std::size_t>(bytes.data() - port.rx.bytes.data());
  port.rx.echo_held += line_trace_rx(bytes, {port.rx.echo.data() + at, bytes.size()});
  port.rx.count += bytes.size();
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
  port.run_length = port.run_echoes = 0;
  port.read_now = true;
  port.pumps_unread = 0;
  port.tx.head = port.tx.tail = 0;
  port.open = true;
  line_trace_line_opened();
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

int16_t port_flush(int16_t number, int16_t which) {
  if (const int16_t e = check_port(number)) return e;
  if (which < 0 || which > 3) return kPortBadArgument;
  kit_pump();
  if (which & 1) port.rx.clear();
  if (which & 2) tx_discard();
  if (!port.gone) line_discard(which);
  return 0;
}

namespace {

// A take starts: the run it gives replaces the last one's marks.
void run_starts() { port.run_length = port.run_echoes = 0; }

// The next value of the receive ring: a byte, or a fault that is due.
int16_t rx_take() {
  RxRing& rx = port.rx;
  run_starts();
  if (rx.fault_count > 0 && rx.faults[0].at == rx.taken) {
    const int16_t v = rx.faults[0].value;
    std::copy(rx.faults.begin() + 1, rx.faults.begin() + static_cast<long>(rx.fault_count),
              rx.faults.begin());
    --rx.fault_count;
    return v;
  }
  SR_CHECK(rx.count > 0);
  const uint8_t b = rx.bytes[rx.head];
  port.run_length = 1;
  if (rx.echo_held > 0) {
    port.run_echo[0] = rx.echo[rx.head];
    port.run_echoes = rx.echo[rx.head];
    rx.echo_held -= port.run_echoes;
  }
  rx.head = (rx.head + 1) % rx.bytes.size();
  --rx.count;
  ++rx.taken;
  return b;
}

}  // namespace

int16_t port_getc(int16_t number) {
  if (const int16_t e = check_port(number)) return e;
  run_starts();
  kit_step();
  if (port.rx.empty()) return kPortNoByte;
  const int16_t v = rx_take();
  kit_note_progress();
  return v;
}

int16_t port_getc_wait(int16_t number, int16_t ticks) {
  if (const int16_t e = check_port(number)) return e;
  run_starts();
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
  run_starts();
  const bool marked = rx.echo_held > 0;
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
    if (marked) {
      // The stretch's marks go with it, for port_run_echoes.
      std::memcpy(port.run_echo.data() + taken, rx.echo.data() + rx.head, len);
      port.run_echoes += static_cast<std::size_t>(
          std::count(rx.echo.begin() + static_cast<long>(rx.head),
                     rx.echo.begin() + static_cast<long>(rx.head + len), uint8_t{1}));
    }
    taken += len;
    rx.head = (rx.head + len) % rx.bytes.size();
    if (stopped) break;
  }
  rx.echo_held -= port.run_echoes;
  port.run_length = taken;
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
  run_starts();
  kit_step();
  if (port.rx.empty()) return kPortNoByte;
  return take_run(out, most, stop);
}

int16_t port_read_wait(int16_t number, uint8_t* out, int16_t most, int16_t stop, int16_t ticks) {
  if (const int16_t e = check_port(number)) return e;
  if (run_arguments_bad(out, most, stop)) return kPortBadArgument;
  run_starts();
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

int16_t port_run_echoes(int16_t number, uint8_t* marks, int16_t n) {
  if (const int16_t e = check_port(number)) return e;
  if (n < 0) return kPortBadArgument;
  if (marks != nullptr) {
    const auto slots = static_cast<std::size_t>(n);
    const std::size_t run = port.run_echoes > 0 ? std::min(slots, port.run_length) : 0;
    std::memcpy(marks, port.run_echo.data(), run);
    std::memset(marks + run, 0, slots - run);
  }
  return static_cast<int16_t>(port.run_echoes);
}
