// The simulated console and serial kits (see sim_kit.h).
#include "kits/sim/sim_kit.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "kits/console/console_kit.h"
#include "kits/serial/line_trace.h"
#include "sessionrun/link/serial_kit.h"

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
  uint32_t tick_limit = 3'000'000;
  int fruitless = 0;
  uint32_t last_seen_tick = 0;

  bool open = false;
  int16_t open_port = -1;
  int16_t define_result = 0, open_result = 0, enable_result = 0;

  std::deque<int16_t> rx;       // the receive ring; negative values are faults
  std::deque<int16_t> pending;  // sent by the far end, not yet in the ring
  std::deque<uint8_t> tx;
  std::size_t tx_high_water = 0;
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
  std::deque<TimedKey> keys;
  int stop_requests = 0;
  int16_t hour = 12, minute = 0;

  std::string sent;
  std::vector<uint32_t> sent_ticks;
  std::string screen;
  std::vector<Event> events;
};

Line line;

void note(std::string what) { line.events.push_back({line.tick, std::move(what)}); }

void progress() { line.fruitless = 0; }

// Keeps the timed actions in order of tick, then of scheduling.
void schedule(uint32_t tick, const Action& action) {
  const auto pos = std::upper_bound(line.timed.begin(), line.timed.end(), tick,
                                    [](uint32_t t, const Timed& e) { return t < e.tick; });
  line.timed.insert(pos, {tick, line.timed_order++, action});
}

void far_bytes(std::string_view bytes) {
  for (unsigned char c : bytes) line.pending.push_back(c);
}

void apply(const Action& a) {
  switch (a.kind) {
    case Action::send: far_bytes(a.bytes); break;
    case Action::carrier: line.carrier = a.on; note(a.on ? "carrier 1" : "carrier 0"); break;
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
    line.last_fire = std::max(line.last_fire, line.tick) + r.delay;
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

bool tx_may_drain() { return !line.tx_held && !(line.flow && !line.cts); }

void run_due() {
  while (!line.timed.empty() && line.timed.front().tick <= line.tick) {
    const Action a = line.timed.front().action;
    line.timed.erase(line.timed.begin());
    apply(a);
  }
}

void fill_rx() {
  while (!line.pending.empty() && line.rx.size() < kRxRingSize) {
    line.rx.push_back(line.pending.front());
    const uint8_t b = static_cast<uint8_t>(line.pending.front());
    if (line.pending.front() >= 0) line_trace_rx({&b, 1});
    line.pending.pop_front();
  }
}

// The interrupt handler's work: due actions, far-end bytes into the receive
// ring, the transmit ring onto the line. Actions due at once (delay 0)
// reach the ring before the next byte leaves.
void pump() {
  run_due();
  fill_rx();
  while (line.open && !line.tx.empty() && tx_may_drain() &&
         (line.tx_rate == 0 || line.tx_budget > 0)) {
    const uint8_t b = line.tx.front();
    line.tx.pop_front();
    if (line.tx_rate != 0) --line.tx_budget;
    line.sent.push_back(static_cast<char>(b));
    line_trace_tx({&b, 1});
    line.sent_ticks.push_back(line.tick);
    progress();
    match_rules();
    if (line.peer) line.peer({PeerEvent::byte, b, line.tick});
    run_due();
    fill_rx();
  }
}

void advance(uint32_t ticks) {
  for (uint32_t i = 0; i < ticks; ++i) {
    ++line.tick;
    if (line.tick > line.tick_limit) {
      std::fprintf(stderr, "sim: virtual time limit of %u ticks exceeded\n", line.tick_limit);
      std::abort();
    }
    line.tx_budget = line.tx_rate;
    if (line.peer) line.peer({PeerEvent::tick, 0, line.tick});
    pump();
  }
  progress();
}

// Every kit call counts as idle until something happens.
void idle_step() {
  if (++line.fruitless > kIdleCalls) advance(1);
  pump();
}

bool port_ok(int16_t port) { return line.open && port == line.open_port; }

}  // namespace

void reset() { line = Line{}; }

uint32_t now() { return line.tick; }
void set_clock(uint32_t tick) {
  line.tick = tick;
  line.last_seen_tick = tick;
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

void set_peer(std::function<void(const PeerEvent&)> peer) { line.peer = std::move(peer); }
void far_send(std::string_view bytes) {
  far_bytes(bytes);
  fill_rx();
}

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
std::size_t tx_high_water() { return line.tx_high_water; }
bool port_is_open() { return line.open; }
bool dtr() { return line.dtr; }
bool rts() { return line.rts; }
bool carrier_up() { return line.carrier; }
std::size_t rx_waiting() { return line.rx.size() + line.pending.size(); }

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
  if (seconds <= 0) return;
  const uint32_t ticks = static_cast<uint32_t>((int64_t{seconds} * 1193182 + 32768) / 65536);
  sim::advance(ticks);
}

int16_t kbd_hit() {
  sim::idle_step();
  return (!line.keys.empty() && line.keys.front().tick <= line.tick) ? 1 : 0;
}

int16_t kbd_read() {
  if (line.keys.empty()) return 0;
  if (line.keys.front().tick > line.tick) sim::advance(line.keys.front().tick - line.tick);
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
  if (n > 0) screen_write(std::string_view(buffer, std::min<std::size_t>(n, sizeof buffer - 1)));
}

void clock_local_time(int16_t& hour, int16_t& minute) {
  hour = line.hour;
  minute = line.minute;
}

int16_t console_open() { return 0; }
void console_close() {}
void console_set_last_words(void (*)()) {}

// --- serial kit ----------------------------------------------------------------

int16_t port_define(int16_t port, uint16_t io_base, int16_t vector, int16_t pic_port, int16_t irq,
                    int16_t, int16_t, int16_t, int16_t, int16_t, int16_t) {
  char what[64];
  std::snprintf(what, sizeof what, "define %d 0x%x %d %d %d", port, io_base, vector, pic_port,
                irq);
  sim::note(what);
  if (port < 0 || port > 34) return kPortBadNumber;
  return line.define_result;
}

int16_t port_open(int16_t port, int16_t, uint16_t, uint16_t, int32_t baud, int16_t, int16_t,
                  int16_t, int16_t dtr, int16_t rts) {
  if (port < 0 || port > 34) return kPortBadNumber;
  if (baud < 10 || baud > 115200) return kPortBadArgument;
  if (line.open_result != 0) return line.open_result;
  line.open = true;
  line.open_port = port;
  line.dtr = dtr != 0;
  line.rts = rts != 0;
  line_trace_modem("DTR", dtr);
  line_trace_modem("RTS", rts);
  char what[48];
  std::snprintf(what, sizeof what, "open %d %ld", port, static_cast<long>(baud));
  sim::note(what);
  return 0;
}

int16_t port_enable(int16_t port, int16_t) {
  if (!sim::port_ok(port)) return kPortNotOpen;
  return line.enable_result;
}

int16_t port_close(int16_t port) {
  if (!sim::port_ok(port)) return kPortNotOpen;
  sim::pump();
  line.open = false;
  sim::note("close");
  return 0;
}

int16_t port_restore(int16_t port) {
  if (!sim::port_ok(port)) return kPortNotOpen;
  sim::note("restore");
  return 0;
}

int16_t port_set_dtr(int16_t port, int16_t level) {
  if (!sim::port_ok(port)) return kPortNotOpen;
  line.dtr = level != 0;
  line_trace_modem("DTR", level);
  sim::note(level ? "DTR 1" : "DTR 0");
  return 0;
}

int16_t port_set_rts(int16_t port, int16_t level) {
  if (!sim::port_ok(port)) return kPortNotOpen;
  line.rts = level != 0;
  line_trace_modem("RTS", level);
  sim::note(level ? "RTS 1" : "RTS 0");
  return 0;
}

int16_t port_flush(int16_t port, int16_t which) {
  if (!sim::port_ok(port)) return kPortNotOpen;
  sim::pump();
  if (which & 1) {
    line.rx.clear();
    line.pending.clear();
  }
  if (which & 2) line.tx.clear();
  sim::note("flush " + std::to_string(which));
  return 0;
}

int16_t port_set_flow(int16_t port, int16_t, int16_t, int16_t rts_flow, int16_t cts_flow) {
  if (!sim::port_ok(port)) return kPortNotOpen;
  line.flow = rts_flow != 0 || cts_flow != 0;
  sim::note(line.flow ? "flow 1" : "flow 0");
  return 0;
}

int16_t port_flow_signal(int16_t port, int16_t which) {
  if (!sim::port_ok(port)) return kPortNotOpen;
  sim::idle_step();
  if (line.events.empty() || line.events.back().what != "flow_signal " + std::to_string(which))
    sim::note("flow_signal " + std::to_string(which));
  return 0;
}

int16_t port_query(int16_t port, int16_t selector) {
  if (!sim::port_ok(port)) return kPortNotOpen;
  sim::idle_step();
  switch (selector) {
    case kQueryRxEmpty: return line.rx.empty() ? 1 : 0;
    case kQueryTxEmpty: return line.tx.empty() ? 1 : 0;
    case kQueryTxEnabled: return sim::tx_may_drain() ? 1 : 0;
    case kQueryXoffHeld: return line.xoff ? 1 : 0;
    case kQueryCtsHeld: return (line.flow && !line.cts) ? 1 : 0;
    default: return kPortBadArgument;
  }
}

int16_t port_line_status(int16_t port, int16_t, int16_t) {
  if (!sim::port_ok(port)) return 0;
  sim::idle_step();
  line_trace_modem("DCD", line.carrier);
  return line.carrier ? 1 : 0;
}

int16_t port_getc(int16_t port) {
  if (!sim::port_ok(port)) return kPortNotOpen;
  sim::idle_step();
  if (line.rx.empty()) return kPortNoByte;
  const int16_t v = line.rx.front();
  line.rx.pop_front();
  sim::progress();
  sim::pump();
  return v;
}

int16_t port_getc_wait(int16_t port, int16_t ticks) {
  if (!sim::port_ok(port)) return kPortNotOpen;
  const uint32_t deadline = line.tick + static_cast<uint32_t>(std::max<int16_t>(ticks, 0));
  for (;;) {
    sim::pump();
    if (!line.rx.empty()) return port_getc(port);
    if (line.tick >= deadline) return kPortNoByte;
    sim::advance(1);
  }
}

int16_t port_putc(int16_t port, int16_t byte) {
  if (!sim::port_ok(port)) return kPortNotOpen;
  sim::idle_step();
  if (line.refuse || line.tx.size() >= kTxRingSize) return kPortTxFull;
  line.tx.push_back(static_cast<uint8_t>(byte));
  line.tx_high_water = std::max(line.tx_high_water, line.tx.size());
  sim::pump();
  return 0;
}

int16_t port_tx_free(int16_t port) {
  if (!sim::port_ok(port)) return 0;
  sim::idle_step();
  return static_cast<int16_t>(kTxRingSize - line.tx.size());
}
