// SPDX-License-Identifier: MIT
// The line trace's stamps on the simulated kit: virtual ticks in
// microseconds, so that a trace of a simulated run is the same every time.
#include "kits/console/tick_time.h"
#include "kits/serial/line_trace.h"
#include "kits/sim/sim_kit.h"

int64_t line_trace_clock_us() {
  // To the millisecond: all the trace shows.
  return int64_t{sim::now()} * kPitPerTick * 1000 / kPitHz * 1000;
}
