// SPDX-License-Identifier: MIT
// The simulated console and serial kits (see sim_kit.h).
#include "kits/sim/sim_kit.h"

#include <poll.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "kits/console/console_kit.h"
#include "kits/console/kit_wait.h"
#include "kits/console/tick_time.h"
#include "kits/serial/port_model.h"
#include "kits/serial/serial_kit.h"
#include "kits/support/check.h"

namespace sim {
namespace {

// Kit calls without anything happening before the clock moves one tick on.
constexpr int kIdleCalls = 64;
constexpr std::size_t kScreenLimit = 16u << 20;

struct Rule {
  std::string trigger;
  Action action;
  uint32_t delay;
  std::size_t scan_from;  // repeating rules: where the next match may start
};

struct Timed {
  uint32_t tick;
  uint64_t order;
  Action action;
};

struct TimedKey {
  uint32_t tick;
  int16_t key;
};

struct Line {
  uint32_t tick = 0;
  uint32_t tick_limit = 3'000'000;  // a budget from start_tick, so the clock may start anywhere
  uint64_t start_tick = 0;          // wide tick of reset or set_clock
  int fruitless = 0;
  uint32_t last_seen_tick = 0;

  bool open = false;
  int16_t open_port = -1;
  int16_t define_result = 0, open_result = 0, enable_result = 0;

  uint64_t wide_tick = 0;  // the clock without the 2^32 wrap, for the port model
  const PortWaitHook* hook = nullptr;

  std::deque<int16_t> pending;  // sent by the far end, not yet in the ring; negatives are faults
  int tx_rate = 0;
  int tx_budget = 0;
  bool refuse = false;

  bool carrier = true, cts = true, xoff = false, tx_held = false;
  bool dtr = false, rts = false, flow = false;

  std::vector<Rule> ordered;
  std::size_t next_rule = 0;
  std::size_t match_from = 0;
  uint32_t last_fire = 0;
  std::vector<Rule> repeating;
  std::vector<Timed> timed;
  uint64_t timed_order = 0;

  std::function<void(const PeerEvent&)> peer;
  uint64_t peer_rests_until = 0;  // wide tick of the next tick event the peer wants
  std::deque<TimedKey> keys;
  int stop_requests = 0;
  int16_t hour = 12, minute = 0;

  std::string sent;
  std::vector<uint32_t> sent_ticks;
  std::string screen;
  std::vector<Event> events;
};

Line line;

// Ticks from now to `tick`, negative once it is past. Every comparison of
// two 32-bit ticks goes through it, so that they hold across the wrap.
int32_t ticks_until(uint32_t tick) { return static_cast<int32_t>(tick - line.tick); }
bool is_due(uint32_t tick) { return ticks_until(tick) <= 0; }

void note(std::string what) { line.events.push_back({line.tick, std::move(what)}); }

void progress() { line.fruitless = 0; }

// Keeps the timed actions in order of tick, then of scheduling.
void schedule(uint32_t tick, const Action& action) {
  const auto pos =
      std::upper_bound(line.timed.begin(), line.timed.end(), ticks_until(tick),
                       [](int32_t left, const Timed& e) { return left < ticks_until(e.tick); });
  line.timed.insert(pos, {tick, line.timed_order++, action});
}

void far_bytes(std::string_view bytes) {
  for (char c : bytes) line.pending.push_back(static_cast<unsigned char>(c));
}

void apply(const Action& a) {
  switch (a.kind) {
    case Action::send: far_bytes(a.bytes); break;
    case Action::carrier:
      line.carrier = a.on;
      note(a.on ? "carrier 1" : "carrier 0");
      break;
    case Action::cts: line.cts = a.on; break;
    case Action::xoff: line.xoff = a.on; break;
    case Action::hold_tx: line.tx_held = a.on; break;
    case Action::key: line.keys.push_back({line.tick, a.value}); break;
    case Action::rx_fault: line.pending.push_back(a.value < 0 ? a.value : int16_t{-1}); break;
    case Action::stop:
      line.stop_requests++;
      line.keys.push_back({line.tick, 27});
      break;
  }
}

// Fires ordered rules with an empty trigger as soon as they are armed.
void arm_empty_rules() {
  while (line.next_rule < line.ordered.size() && line.ordered[line.next_rule].trigger.empty()) {
    const Rule& r = line.ordered[line.next_rule++];
    if (ticks_until(line.last_fire) < 0) line.last_fire = line.tick;
    line.last_fire += r.delay;
    schedule(line.last_fire, r.action);
  }
}

bool sent_ends_with(std::string_view trigger, std::size_t from) {
  const std::string& s = line.sent;
  if (s.size() < trigger.size() || s.size() - trigger.size() < from) return false;
  return s.compare(s.size() - trigger.size(), trigger.size(), trigger) == 0;
}

void match_rules() {
  if (line.next_rule < line.ordered.size()) {
    const Rule& r = line.ordered[line.next_rule];
    if (sent_ends_with(r.trigger, line.match_from)) {
      line.next_rule++;
      line.match_from = line.sent.size();
      line.last_fire = line.tick + r.delay;
      schedule(line.last_fire, r.action);
      arm_empty_rules();
    }
  }
  for (Rule& r : line.repeating) {
    if (sent_ends_with(r.trigger, r.scan_from)) {
      r.scan_from = line.sent.size();
      schedule(line.tick + r.delay, r.action);
    }
  }
}

void run_due() {
  while (!line.timed.empty() && is_due(line.timed.front().tick)) {
    const Action a = line.timed.front().action;
    line.timed.erase(line.timed.begin());
    apply(a);
  }
}

// The interrupt handler's work: due actions, then the port model moves
// far-end bytes into the receive ring and the transmit ring onto the line
// (line_write below, a byte a write, so that the far end answers each and
// a hold it answers stops the next: the model looks at the holds before
// each write).
// A program polling an idle line calls it 64 times a tick: when nothing is
// due, nothing waits to be received and nothing to be sent, it does nothing.
void pump() {
  const bool due = !line.timed.empty() && is_due(line.timed.front().tick);
  if (!due && line.pending.empty() && port_tx_queued() == 0) return;
  run_due();
  if (line.hook != nullptr && line.hook->pump != nullptr) line.hook->pump();
}

// What a sleep of the Linux kit asks the port before it sleeps (its
// descriptor and events), and what its poll answers: input waiting, or a
// line that takes bytes, ends the sleep at once and is told to the port
// model (which reads after it). True when the sleep ends at once.
bool poll_line() {
  run_due();
  if (line.hook == nullptr || line.hook->poll_fd == nullptr) return false;
  short events = 0;
  if (line.hook->poll_fd(&events) < 0) return false;
  short ready = 0;
  if ((events & POLLIN) && !line.pending.empty()) ready |= POLLIN;
  if ((events & POLLOUT) && (line.tx_rate == 0 || line.tx_budget > 0)) ready |= POLLOUT;
  if (ready != 0 && line.hook->poll_result != nullptr) line.hook->poll_result(ready);
  return ready != 0;
}

// How many of the next `most` ticks can pass with nothing happening in
// them: no tick event the peer wants, no timed action due, nothing to send
// and nothing waiting to be received. Stepping over them one by one would
// do nothing but count.
uint32_t quiet_ticks(uint32_t most) {
  if (!line.pending.empty() || port_tx_queued() != 0) return 0;
  uint64_t n = most;
  if (line.peer) {
    if (line.peer_rests_until <= line.wide_tick + 1) return 0;
    n = std::min<uint64_t>(n, line.peer_rests_until - line.wide_tick - 1);
  }
  if (!line.timed.empty()) {
    const int32_t left = ticks_until(line.timed.front().tick);
    if (left <= 1) return 0;
    n = std::min<uint64_t>(n, static_cast<uint64_t>(left) - 1);
  }
  // The tick limit is stepped, to stop exactly there; so is the 32-bit
  // wrap, so that a program waiting across it sees the ticks either side.
  const uint64_t run = line.wide_tick - line.start_tick;
  if (run >= line.tick_limit) return 0;
  n = std::min<uint64_t>(n, line.tick_limit - run);
  n = std::min<uint64_t>(n, UINT32_MAX - line.tick);
  return static_cast<uint32_t>(n);
}

void advance(uint32_t ticks) {
  for (uint32_t i = 0; i < ticks;) {
    if (const uint32_t skip = quiet_ticks(ticks - i); skip > 1) {
      line.tick += skip;
      line.wide_tick += skip;
      line.tx_budget = line.tx_rate;
      i += skip;
      continue;
    }
    ++i;
    ++line.tick;
    ++line.wide_tick;
    if (line.wide_tick - line.start_tick > line.tick_limit) {
      std::fprintf(stderr, "sim: virtual time limit of %u ticks exceeded\n", line.tick_limit);
      std::abort();
    }
    line.tx_budget = line.tx_rate;
    if (line.peer && line.wide_tick >= line.peer_rests_until) {
      line.peer({PeerEvent::tick, 0, line.tick});
    }
    // The waits of the Linux kit sleep in poll: what arrived is read.
    poll_line();
    pump();
  }
  progress();
}

// Every kit call counts as idle until something happens; then it sleeps.
void idle_step() {
  if (++line.fruitless > kIdleCalls) {
    if (poll_line()) {
      line.fruitless = 0;
    } else {
      advance(1);
    }
  }
  pump();
}

}  // namespace

void reset() {
  port_model_reset();
  line = Line{};
}

uint32_t now() { return line.tick; }
void set_clock(uint32_t tick) {
  line.tick = tick;
  line.wide_tick = tick;
  line.start_tick = tick;
  line.last_seen_tick = tick;
  line.last_fire = tick;
  // Ordered again from the new clock: an action it jumped over is due now.
  std::stable_sort(line.timed.begin(), line.timed.end(), [](const Timed& a, const Timed& b) {
    return std::max(ticks_until(a.tick), 0) < std::max(ticks_until(b.tick), 0);
  });
}
void set_tick_limit(uint32_t ticks) { line.tick_limit = ticks; }

Action send(std::string_view bytes) {
  Action a;
  a.kind = Action::send;
  a.bytes = std::string(bytes);
  return a;
}
Action carrier(bool up) {
  Action a;
  a.kind = Action::carrier;
  a.on = up;
  return a;
}
Action cts(bool up) {
  Action a;
  a.kind = Action::cts;
  a.on = up;
  return a;
}
Action xoff(bool held) {
  Action a;
  a.kind = Action::xoff;
  a.on = held;
  return a;
}
Action hold_tx(bool held) {
  Action a;
  a.kind = Action::hold_tx;
  a.on = held;
  return a;
}
Action key(int16_t k) {
  Action a;
  a.kind = Action::key;
  a.value = k;
  return a;
}
Action rx_fault(int16_t value) {
  Action a;
  a.kind = Action::rx_fault;
  a.value = value;
  return a;
}

Action stop_request() {
  Action a;
  a.kind = Action::stop;
  return a;
}

void rule(std::string_view trigger, Action action, uint32_t delay) {
  line.ordered.push_back({std::string(trigger), std::move(action), delay, 0});
  arm_empty_rules();
}
void always(std::string_view trigger, Action action, uint32_t delay) {
  line.repeating.push_back({std::string(trigger), std::move(action), delay, line.sent.size()});
}
void at(uint32_t tick, Action action) { schedule(tick, action); }
std::size_t rules_fired() { return line.next_rule; }

void set_peer(std::function<void(const PeerEvent&)> peer) {
  line.peer = std::move(peer);
  line.peer_rests_until = 0;
}
void peer_rest(uint32_t ticks) {
  line.peer_rests_until = ticks == UINT32_MAX ? UINT64_MAX : line.wide_tick + ticks + 1;
}
// The bytes reach the ring at the port model's next pump (a peer answers
// from inside one).
void far_send(std::string_view bytes) { far_bytes(bytes); }

void far_fault(int16_t value) { apply(rx_fault(value)); }

void set_tx_rate(int bytes_per_tick) {
  line.tx_rate = bytes_per_tick;
  line.tx_budget = bytes_per_tick;
}
void set_define_result(int16_t r) { line.define_result = r; }
void set_open_result(int16_t r) { line.open_result = r; }
void set_enable_result(int16_t r) { line.enable_result = r; }
void refuse_tx(bool r) { line.refuse = r; }

void key_at(uint32_t tick, int16_t k) { line.keys.push_back({tick, k}); }
void set_local_time(int16_t hour, int16_t minute) {
  line.hour = hour;
  line.minute = minute;
}

const std::string& sent() { return line.sent; }
const std::vector<uint32_t>& sent_ticks() { return line.sent_ticks; }
const std::string& screen() { return line.screen; }
const std::vector<Event>& events() { return line.events; }
bool has_event(std::string_view what) {
  return std::any_of(line.events.begin(), line.events.end(),
                     [&](const Event& e) { return e.what == what; });
}
std::size_t tx_high_water() { return port_tx_peak(); }
bool port_is_open() { return line.open; }
bool dtr() { return line.dtr; }
bool rts() { return line.rts; }
std::size_t rx_waiting() { return port_rx_count() + line.pending.size(); }

}  // namespace sim

using sim::line;

// --- console kit ---------------------------------------------------------------

uint32_t tick_count() {
  sim::idle_step();
  if (line.tick != line.last_seen_tick) {
    line.last_seen_tick = line.tick;
    sim::progress();
  }
  return line.tick;
}

int16_t ticks_wait(int16_t ticks) {
  sim::pump();
  if (ticks > 0) sim::advance(static_cast<uint32_t>(ticks));
  return 0;
}

void sleep_seconds(int16_t seconds) {
  sim::pump();
  if (seconds <= 0) return;
  const uint32_t ticks = static_cast<uint32_t>(seconds_to_ticks(seconds));
  sim::advance(ticks);
}

int16_t kbd_hit() {
  sim::idle_step();
  return (!line.keys.empty() && sim::is_due(line.keys.front().tick)) ? 1 : 0;
}

int16_t kbd_read() {
  if (line.keys.empty()) return 0;
  if (const int32_t left = sim::ticks_until(line.keys.front().tick); left > 0) {
    sim::advance(static_cast<uint32_t>(left));
  }
  const int16_t k = line.keys.front().key;
  line.keys.pop_front();
  sim::progress();
  return k;
}

int16_t stop_requested() { return line.stop_requests > 0 ? 1 : 0; }

void console_bell() { screen_putc('\a'); }

void screen_write(std::string_view text) {
  if (line.screen.size() + text.size() <= sim::kScreenLimit) line.screen.append(text);
}
void screen_putc(char c) { screen_write(std::string_view(&c, 1)); }
void screen_printf(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n > 0)
    screen_write(
        std::string_view(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1)));
}

void clock_local_time(int16_t& hour, int16_t& minute) {
  hour = line.hour;
  minute = line.minute;
}

void clock_local_date_time(LocalDateTime& t) {
  t = LocalDateTime{};
  t.year = 2000;
  t.month = 1;
  t.day = 1;
  t.hour = line.hour;
  t.minute = line.minute;
}

int16_t console_open() { return 0; }
void console_close() {}
void console_set_last_words(void (*)()) {}

// --- the idle rule the port model shares (kit_wait.h), on virtual time --------

void kit_set_port_hook(const PortWaitHook* hook) { line.hook = hook; }
void kit_note_progress() { sim::progress(); }
void kit_step() { sim::idle_step(); }
void kit_pump() { sim::pump(); }
// A sleep lasts to the end of the current tick, or, when nothing can happen
// in the ticks it may last, to the first tick where something can.
void kit_sleep(int64_t max_ns) {
  if (sim::poll_line()) {
    sim::pump();
    return;
  }
  const int64_t now = static_cast<int64_t>(line.wide_tick);
  const int64_t most =
      max_ns > 0 ? std::clamp<int64_t>(tick_at_ns(tick_start_ns(now) + max_ns) - now, 1, UINT32_MAX)
                 : 1;
  if (const uint32_t skip = sim::quiet_ticks(static_cast<uint32_t>(most - 1)); skip > 0) {
    sim::advance(skip);
  }
  sim::advance(1);
}
int64_t kit_tick() { return static_cast<int64_t>(line.wide_tick); }
int64_t kit_now_ns() { return tick_start_ns(static_cast<int64_t>(line.wide_tick)); }

// --- the line under the port model: the scripted far end ------------------------

int16_t line_define(int16_t port, uint16_t io_base, int16_t vector, int16_t pic_port, int16_t irq) {
  char what[64];
  std::snprintf(what, sizeof what, "define %d 0x%x %d %d %d", port, io_base, vector, pic_port, irq);
  sim::note(what);
  return line.define_result;
}

int16_t line_open(int16_t port, int32_t baud, int16_t, int16_t, int16_t, bool dtr, bool rts) {
  if (line.open_result != 0) return line.open_result;
  line.open = true;
  line.open_port = port;
  line.dtr = dtr;
  line.rts = rts;
  char what[48];
  std::snprintf(what, sizeof what, "open %d %ld", port, static_cast<long>(baud));
  sim::note(what);
  return 0;
}

int16_t line_enable() { return line.enable_result; }

int16_t port_describe(int16_t, PortFindingFn finding) {
  if (!line.open) return kPortNotOpen;
  char text[64];
  std::snprintf(text, sizeof text, "line: COM%d, the simulated far end", line.open_port + 1);
  finding(text, false);
  return 0;
}

// The simulated far end has no kind to get wrong.
void port_quiet_notices(bool) {}

void line_close() {
  line.open = false;
  sim::note("close");
}

void line_restore() {
  line.flow = false;
  sim::note("restore");
}

int16_t line_set_dtr(bool on) {
  line.dtr = on;
  sim::note(on ? "DTR 1" : "DTR 0");
  return 0;
}

int16_t line_set_rts(bool on) {
  line.rts = on;
  sim::note(on ? "RTS 1" : "RTS 0");
  return 0;
}

int16_t line_set_flow(bool on) {
  line.flow = on;
  sim::note(on ? "flow 1" : "flow 0");
  return 0;
}

void line_flow_signal(int16_t which) {
  if (line.events.empty() || line.events.back().what != "flow_signal " + std::to_string(which))
    sim::note("flow_signal " + std::to_string(which));
}

void line_discard(int16_t which) {
  if (which & 1) line.pending.clear();
  sim::note("flush " + std::to_string(which));
}

long line_read(uint8_t* out, std::size_t room) {
  std::size_t n = 0;
  while (n < room && !line.pending.empty()) {
    const int16_t v = line.pending.front();
    if (v < 0) {
      // A fault is placed after the bytes before it have entered the ring.
      if (n > 0) break;
      port_rx_fault(v);
      line.pending.pop_front();
      continue;
    }
    out[n++] = static_cast<uint8_t>(v);
    line.pending.pop_front();
  }
  return static_cast<long>(n);
}

// One byte at a time, at the line's rate, with the far end answering each.
// Whatever the holds say: holding is the port model's decision.
long line_write(const uint8_t* data, std::size_t n) {
  if (n == 0 || (line.tx_rate != 0 && line.tx_budget <= 0)) return 0;
  const uint8_t b = data[0];
  if (line.tx_rate != 0) --line.tx_budget;
  line.sent.push_back(static_cast<char>(b));
  line.sent_ticks.push_back(line.tick);
  sim::progress();
  sim::match_rules();
  if (line.peer) line.peer({sim::PeerEvent::byte, b, line.tick});
  sim::run_due();
  return 1;
}

long line_output_queued() { return 0; }
bool line_refuses_tx() { return line.refuse; }

bool line_status(LineStatus& s) {
  s.cts = line.cts;
  s.dcd = line.carrier;
  s.dsr = true;
  s.ri = false;
  s.xoff = line.xoff;
  s.stopped = line.tx_held;
  return true;
}

// A stand-in descriptor: what a poll on it answers is poll_line's.
int line_poll_fd(bool want_read, bool want_write, short* events) {
  *events = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
  return 0;
}
void line_poll_result(short) {}
void line_emergency_restore() {}
