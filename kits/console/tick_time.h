// SPDX-License-Identifier: MIT
// The console kit's tick as time. A tick is 65536 periods of the PC timer's
// 1,193,182 Hz input clock (about 54.93 ms, 18.2 a second); every turn the
// kits make of ticks into time, or back, goes through here so that a tick
// has one length.
#pragma once

#include <cstdint>

inline constexpr int64_t kPitHz = 1'193'182;
inline constexpr int64_t kPitPerTick = 65'536;
inline constexpr int64_t kNsPerSecond = 1'000'000'000;

// The first nanosecond of tick `k` (0 <= k < 2^37, some 239 years; beyond
// that the nanoseconds overflow), rounded up: the moment a clock counting
// from 0 reaches that tick.
constexpr int64_t tick_start_ns(int64_t k) {
  const int64_t pit = k * kPitPerTick;
  return (pit / kPitHz) * kNsPerSecond + ((pit % kPitHz) * kNsPerSecond + kPitHz - 1) / kPitHz;
}

// The tick a moment `ns` (>= 0) falls in.
constexpr int64_t tick_at_ns(int64_t ns) {
  const int64_t pit = (ns / kNsPerSecond) * kPitHz + (ns % kNsPerSecond) * kPitHz / kNsPerSecond;
  return pit / kPitPerTick;
}

// Whole seconds as the nearest count of ticks.
constexpr int64_t seconds_to_ticks(int64_t seconds) {
  return (seconds * kPitHz + kPitPerTick / 2) / kPitPerTick;
}

// Ticks from `from` to `to` on the 32-bit tick count, across its wrap; a
// `to` before `from` (a deadline in the past) gives a negative count.
constexpr int32_t ticks_between(uint32_t from, uint32_t to) {
  return static_cast<int32_t>(to - from);
}

static_assert(tick_start_ns(1) == 54'925'402);  // 54,925,401.15... ns, rounded up
static_assert(tick_at_ns(tick_start_ns(1)) == 1 && tick_at_ns(tick_start_ns(1) - 1) == 0);
static_assert(tick_at_ns(tick_start_ns(1'000'000'007)) == 1'000'000'007);
static_assert(seconds_to_ticks(60) == 1092);
static_assert(ticks_between(0xFFFF'FFF0u, 0x10u) == 0x20 &&
              ticks_between(0x10u, 0xFFFF'FFF0u) == -0x20);
