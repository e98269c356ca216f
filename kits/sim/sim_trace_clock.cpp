// The line trace's stamps on the simulated kit: virtual ticks in
// microseconds, so that a trace of a simulated run is the same every time.
#include "kits/serial/line_trace.h"
#include "kits/sim/sim_kit.h"

int64_t line_trace_clock_us() {
  // 65536 / 1193182 s per tick, to the millisecond (all the trace shows).
  return int64_t{sim::now()} * 65'536'000 / 1'193'182 * 1000;
}
