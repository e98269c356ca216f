// SPDX-License-Identifier: MIT
// The monotonic clock in milliseconds, for hostsim's waits and its trace.
#pragma once

#include <time.h>

#include <cstdint>

inline int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}
