// SPDX-License-Identifier: MIT
// The stepwise copies of received bytes: against a byte-at-a-time reading,
// for every length up to several steps, every place of the first byte of
// the kind, and bytes of every value.
#include "kits/support/byte_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace {

constexpr std::size_t kGuard = 32;
constexpr uint8_t kUnwritten = 0xA5;

bool printable(uint8_t b) { return b >= 0x20 && b <= 0x7E; }

// What the copy may write: the first n bytes of `to`; the guard after them
// must stay as it was.
struct Room {
  std::vector<uint8_t> bytes;
  explicit Room(std::size_t n) : bytes(n + kGuard, kUnwritten) {}
  bool guard_intact(std::size_t n) const {
    for (std::size_t i = n; i < bytes.size(); ++i)
      if (bytes[i] != kUnwritten) return false;
    return true;
  }
};

TEST(ByteRuns, APrintableStretchEndsAtItsFirstOtherByteWhereverItFalls) {
  // Printable fillers on both sides of the step boundaries; the odd byte is
  // each value outside 0x20..0x7E and the two at its edges.
  std::vector<uint8_t> odd;
  for (int b = 0; b < 256; ++b)
    if (!printable(static_cast<uint8_t>(b)) || b == 0x20 || b == 0x7E)
      odd.push_back(static_cast<uint8_t>(b));
  for (std::size_t n = 0; n <= 70; ++n) {
    for (std::size_t at = 0; at <= n; ++at) {
      for (const uint8_t b : odd) {
        std::vector<uint8_t> from(n);
        for (std::size_t i = 0; i < n; ++i) from[i] = static_cast<uint8_t>('a' + i % 26);
        if (at < n) from[at] = b;
        std::size_t want = 0;
        while (want < n && printable(from[want])) ++want;
        Room to(n), also(n);
        const std::size_t got =
            byte_runs::copy_printable(from.data(), n, to.bytes.data(), also.bytes.data());
        ASSERT_EQ(got, want) << "length " << n << ", byte " << int{b} << " at " << at;
        ASSERT_TRUE(
            std::equal(from.begin(), from.begin() + static_cast<long>(want), to.bytes.begin()));
        ASSERT_TRUE(
            std::equal(from.begin(), from.begin() + static_cast<long>(want), also.bytes.begin()));
        ASSERT_TRUE(to.guard_intact(n) && also.guard_intact(n)) << "length " << n;
      }
    }
  }
  // Without a second copy, and when nothing is printable at all.
  const std::array<uint8_t, 20> tabs{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  Room to(tabs.size());
  EXPECT_EQ(byte_runs::copy_printable(tabs.data(), tabs.size(), to.bytes.data(), nullptr), 0u);
  EXPECT_TRUE(to.guard_intact(tabs.size()));
}

TEST(ByteRuns, ACopyEndsJustAfterItsStopByteWithBitSevenClearOrSet) {
  for (const uint8_t stop : {uint8_t{13}, uint8_t{0}, uint8_t{0x7F}}) {
    for (std::size_t n = 0; n <= 70; ++n) {
      for (std::size_t at = 0; at <= n; ++at) {
        for (const uint8_t high : {uint8_t{0}, uint8_t{0x80}}) {
          // The filler holds every other value, bit 7 set or not.
          std::vector<uint8_t> from(n);
          for (std::size_t i = 0; i < n; ++i) {
            uint8_t v = static_cast<uint8_t>(i * 37 + 11);
            if ((v & 0x7F) == stop) v ^= 1;
            from[i] = v;
          }
          if (at < n) from[at] = static_cast<uint8_t>(stop | high);
          const std::size_t want = at < n ? at + 1 : n;
          Room to(n);
          const std::size_t got =
              byte_runs::copy_through_stop(from.data(), n, stop, to.bytes.data());
          ASSERT_EQ(got, want) << "stop " << int{stop} << ", length " << n << ", at " << at;
          ASSERT_TRUE(
              std::equal(from.begin(), from.begin() + static_cast<long>(want), to.bytes.begin()));
          ASSERT_TRUE(to.guard_intact(n)) << "length " << n;
        }
      }
    }
  }
}

}  // namespace
