// SPDX-License-Identifier: MIT
// How the kits share one idle rule: the console kit sleeps for all of them.
// Shared by the kits only (console, serial, printer, and the simulated kit
// that stands in for the first two); no program includes it.
//
// Every kit operation first does the interrupt handler's work (bytes between
// the rings and the device, keys from standard input) and then counts as
// fruitless unless something happened since the previous call. After
// kKitIdleCalls fruitless calls in a row the call sleeps in poll() on the
// device, standard input and the signal pipe until something can happen or
// the current tick ends, so a polling loop costs one wake-up per tick.
#pragma once

#include <cstdint>

constexpr int kKitIdleCalls = 64;

// What the serial kit lends the console kit for its sleeps. All members are
// plain functions; any may be left null.
struct PortWaitHook {
  // Moves bytes between the rings and the device without blocking. Returns
  // true when at least one byte moved.
  bool (*pump)();
  // The descriptor to poll and the events wanted (POLLIN while the receive
  // ring has room, POLLOUT while the transmit ring holds bytes that no hold
  // keeps back), or -1 when there is nothing to wait for: no port open, the
  // line gone, or no event wanted.
  int (*poll_fd)(short* events);
  // The revents of the last poll on that descriptor (POLLHUP, POLLERR...).
  void (*poll_result)(short revents);
  // Puts the device's settings back; async-signal-safe (only ioctl calls).
  void (*emergency_restore)();
};

// Installs the hook (nullptr removes it).
void kit_set_port_hook(const PortWaitHook* hook);

// Something happened: the next fruitless count starts again from zero.
void kit_note_progress();

// One kit call's share of the idle rule: pump everything, then count the
// call and sleep when kKitIdleCalls fruitless calls have accumulated.
void kit_step();

// Pumps everything once without counting (for operations that wait by
// themselves).
void kit_pump();

// Sleeps in poll until something can happen, `max_ns` nanoseconds pass or
// the current tick ends, whichever is first; then pumps. max_ns < 0: no
// limit but the tick.
void kit_sleep(int64_t max_ns);

// Nanoseconds on CLOCK_MONOTONIC since program start.
int64_t kit_now_ns();

// The current tick since program start, without the 2^32 wrap and without
// counting as a kit call.
int64_t kit_tick();
