// SPDX-License-Identifier: MIT
// The simulated kit: the console and serial kits on virtual time, with a far
// end driven by the test.
//
// Virtual ticks advance only while the program waits: ticks_wait,
// sleep_seconds and port_getc_wait move the clock themselves, and a program
// that keeps asking the kit without anything happening (no byte in or out,
// no key, no new tick) moves it one tick on, as the Linux kit would sleep to
// the end of the current tick. A 60-pass wait therefore costs microseconds,
// and every run with the same inputs is the same run. Where the kit waits
// by itself and nothing can happen before the next timed action (no peer
// wanting ticks, nothing to send or to receive), the clock moves there in
// one step: such a wait costs the same whatever its length.
//
// The port model sends as it does on Linux: bursts of port_putc leave at
// the program's next kit call, port_write and port_puts at once, and the
// model alone decides when a hold keeps bytes back.
//
// The far end is driven either by rules ("once the line has carried X, send
// Y after T ticks"), by timed actions, or by a peer function of the test's
// own that sees every byte sent and every tick. Everything the program sends,
// shows and does to the modem lines is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A fresh line and console: tick 0, carrier and CTS up, nothing queued, no
// rules, no keys, empty records, port closed, local time 12:00.
void reset();

uint32_t now();
// Sets the virtual clock (to test deadlines across the 32-bit wrap). Timed
// actions and keys keep their 32-bit ticks, and every tick is compared as a
// difference from now: a tick less than 2^31 ahead is to come, any other is
// past (an action the clock jumped over is due at once). The tick limit
// counts from here.
void set_clock(uint32_t tick);

// Ends a run that goes on for more than this many virtual ticks from reset()
// or set_clock() (a hang) with a message on standard error and abort().
// Default 3,000,000 ticks (about 46 hours).
void set_tick_limit(uint32_t ticks);

// --- the far end by rules -------------------------------------------------
// What a rule or a timed action does to the line.
struct Action {
  enum Kind { send, carrier, cts, xoff, hold_tx, key, rx_fault, stop } kind = send;
  std::string bytes;  // send: arrive at the port
  bool on = true;     // carrier, cts, xoff, hold_tx: the new level
  int16_t value = 0;  // key: the key; rx_fault: the value port_getc returns
};
Action send(std::string_view bytes);
Action carrier(bool up);
Action cts(bool up);
Action xoff(bool held);
Action hold_tx(bool held);
Action key(int16_t key);
Action rx_fault(int16_t value);
// A stop request (as SIGINT, SIGTERM or SIGHUP on Linux): stop_requested()
// becomes 1 and one ESC key arrives.
Action stop_request();

// Ordered one-shot rules: rule k is armed once rule k - 1 has fired and
// matches only what the line carries after that. It fires when the bytes the
// program sent end with `trigger`, and its action happens `delay` ticks
// later. A rule with an empty trigger fires as soon as it is armed, its
// delay counted from the moment the previous rule's action happens.
void rule(std::string_view trigger, Action action, uint32_t delay = 0);
inline void rule(std::string_view trigger, std::string_view reply, uint32_t delay = 0) {
  rule(trigger, send(reply), delay);
}
// Repeating rules: fire at every occurrence of the trigger, independently of
// the ordered rules.
void always(std::string_view trigger, Action action, uint32_t delay = 0);
inline void always(std::string_view trigger, std::string_view reply, uint32_t delay = 0) {
  always(trigger, send(reply), delay);
}
// A timed action, independent of what the line carries.
void at(uint32_t tick, Action action);
// Number of ordered rules that have fired so far.
std::size_t rules_fired();

// --- the far end by code ----------------------------------------------------
struct PeerEvent {
  enum Kind { byte, tick } kind;
  uint8_t value;  // byte: the byte the program sent
  uint32_t now;
};
// Called for every byte that leaves the transmit ring and for every tick.
void set_peer(std::function<void(const PeerEvent&)> peer);
// The peer needs no tick events for the next `ticks` ticks (UINT32_MAX:
// none until set_peer or reset); byte events still come. Time then moves
// over waits in which nothing else can happen in one step.
void peer_rest(uint32_t ticks);
// The far end sends bytes now (the peer's way to answer). Bytes the receive
// ring cannot take wait, as they would in the driver; none is dropped.
void far_send(std::string_view bytes);
// The far end's line delivers a fault now, in order with far_send's bytes
// (as rx_fault: the value port_getc returns).
void far_fault(int16_t value);

// --- the line itself ----------------------------------------------------------
// Bytes per tick leaving the transmit ring; 0 (the default) sends at once.
void set_tx_rate(int bytes_per_tick);
// The result of port_define / port_open / port_enable (0 = succeed as the
// arguments allow).
void set_define_result(int16_t result);
void set_open_result(int16_t result);
void set_enable_result(int16_t result);
// port_putc refuses every byte (-9) while set.
void refuse_tx(bool refuse);

// --- keys and clock --------------------------------------------------------------
// The key becomes available at the given tick (keys come in order).
void key_at(uint32_t tick, int16_t key);
void set_local_time(int16_t hour, int16_t minute);

// --- records -------------------------------------------------------------------------
// Every byte that left the transmit ring, in order, and the tick of each.
const std::string& sent();
const std::vector<uint32_t>& sent_ticks();
// Everything written to the screen (the bell appears as byte 7).
const std::string& screen();
// Modem-line and port events in order, such as "open 1 2400", "DTR 0",
// "RTS 0", "flow 1", "flow 0", "restore", "close", "flush 3",
// "flow_signal 3", "define 2 0x3e8 12 32 4".
struct Event {
  uint32_t tick;
  std::string what;
};
const std::vector<Event>& events();
bool has_event(std::string_view what);
// State as the program left it.
// The most bytes the transmit ring has held at once since reset().
std::size_t tx_high_water();
bool port_is_open();
bool dtr();
bool rts();
std::size_t rx_waiting();

}  // namespace sim
