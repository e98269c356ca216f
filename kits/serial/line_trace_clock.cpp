// SPDX-License-Identifier: MIT
// The line trace's stamps on Linux: the console kit's monotonic clock.
#include "kits/console/kit_wait.h"
#include "kits/serial/line_trace.h"

int64_t line_trace_clock_us() { return kit_now_ns() / 1000; }
