// SPDX-License-Identifier: MIT
// The line trace's stamps on the simulated kit: virtual ticks in
// microseconds, so that a trace of a simulated run is the same every time.
// The ticks are the kit's own, without the 32-bit wrap, as the Linux kit's
// monotonic clock is: a session across the wrap keeps its stamps in order.
#include "kits/console/kit_wait.h"
#include "kits/console/tick_time.h"
#include "kits/serial/line_trace.h"

int64_t line_trace_clock_us() {
  // To the millisecond: all the trace shows.
  return kit_tick() * kPitPerTick * 1000 / kPitHz * 1000;
}
