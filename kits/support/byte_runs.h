// SPDX-License-Identifier: MIT
// Copies of received bytes that stop at the first byte of a kind, sixteen
// bytes a step where the processor has SSE2 and eight elsewhere: what every
// received line costs, once in the port's run and once in the receive pass.
//
// Each copies whole steps, so it may write past the bytes it counts, never
// past the n it is given: callers give room for n.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace byte_runs {

namespace detail {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Eight bytes at a time (first in memory lowest), each of the kind marked
// by its high bit. A borrow or a carry can mark a byte above a marked one
// falsely, never below one: the lowest mark is exact.
constexpr uint64_t unprintable8(uint64_t x) {
  const uint64_t below = (x - kOnes * 0x20) & ~x & kHighs;  // 0x00..0x1F
  const uint64_t above = ((x + kOnes) | x) & kHighs;        // 0x7F..0xFF
  return below | above;
}
constexpr uint64_t stop8(uint64_t x, uint8_t stop) {
  const uint64_t y = (x & ~kHighs) ^ (kOnes * stop);
  return (y - kOnes) & ~y & kHighs;
}

// Runs `mark` over the n bytes at `from`, copying each step to `to` and
// `also` (when not null) before it is looked at; returns the place of the
// first marked byte, or n. A step's marks: one bit per byte, lowest first
// (sixteen-byte steps), or each byte's high bit (eight-byte steps); 0 for
// none. The last step ends at n and overlaps the one before it: its first
// bytes are known unmarked, so its lowest mark is still exact.
template <std::size_t kStep, typename Load, typename Mark>
std::size_t copy_until(const uint8_t* from, std::size_t n, uint8_t* to, uint8_t* also, Load load,
                       Mark mark) {
  std::size_t found = n;
  const auto step = [&](std::size_t at) {
    const auto x = load(from + at);
    std::memcpy(to + at, &x, kStep);
    if (also != nullptr) std::memcpy(also + at, &x, kStep);
    const auto marks = mark(x);
    if (marks == 0) return false;
    const auto bit = static_cast<std::size_t>(std::countr_zero(marks));
    found = at + (kStep == 8 ? bit / 8 : bit);
    return true;
  };
  std::size_t i = 0;
  for (; i + kStep <= n; i += kStep)
    if (step(i)) return found;
  if (i < n && n >= kStep) step(n - kStep);
  return found;
}

// The same a byte at a time, for what is shorter than a step.
template <typename IsMark>
std::size_t copy_bytes_until(const uint8_t* from, std::size_t n, uint8_t* to, uint8_t* also,
                             IsMark is_mark) {
  for (std::size_t i = 0; i < n; ++i) {
    if (is_mark(from[i])) return i;
    to[i] = from[i];
    if (also != nullptr) also[i] = from[i];
  }
  return n;
}

inline uint64_t load8(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

constexpr bool little = std::endian::native == std::endian::little;

}  // namespace detail

// Copies the leading stretch of printable characters (0x20..0x7E) of the n
// bytes at `from` to `to` and, unless it is null, to `also`; returns its
// length.
inline std::size_t copy_printable(const uint8_t* from, std::size_t n, uint8_t* to, uint8_t* also) {
  using namespace detail;
  const auto is_mark = [](uint8_t b) { return static_cast<uint8_t>(b - 0x20) >= 0x5F; };
#if defined(__SSE2__)
  if (n >= 16) {
    const auto load = [](const uint8_t* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const auto mark = [](__m128i x) {
      // Signed, 0x80..0xFF are below 0x20 too.
      const __m128i ok = _mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)),
                                          _mm_cmpgt_epi8(x, _mm_set1_epi8(0x1F)));
      return static_cast<unsigned>(~_mm_movemask_epi8(ok)) & 0xFFFFu;
    };
    return copy_until<16>(from, n, to, also, load, mark);
  }
#endif
  if constexpr (little) {
    if (n >= 8) { return copy_until<8>(from, n, to, also, load8, unprintable8); }
  }
  return copy_bytes_until(from, n, to, also, is_mark);
}

// Copies the n bytes at `from` to `to` up to and including the first whose
// low seven bits are `stop` (a 7-bit value); returns how many that is (n
// when none is).
inline std::size_t copy_through_stop(const uint8_t* from, std::size_t n, uint8_t stop,
                                     uint8_t* to) {
  using namespace detail;
  const auto is_mark = [stop](uint8_t b) { return (b & 0x7F) == stop; };
  std::size_t at = n;
#if defined(__SSE2__)
  if (n >= 16) {
    const auto load = [](const uint8_t* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const __m128i want = _mm_set1_epi8(static_cast<char>(stop));
    const __m128i low7 = _mm_set1_epi8(0x7F);
    const auto mark = [&](__m128i x) {
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(x, low7), want)));
    };
    at = copy_until<16>(from, n, to, nullptr, load, mark);
    return at < n ? at + 1 : n;
  }
#endif
  if constexpr (little) {
    if (n >= 8) {
      const auto mark = [stop](uint64_t x) { return stop8(x, stop); };
      at = copy_until<8>(from, n, to, nullptr, load8, mark);
      return at < n ? at + 1 : n;
    }
  }
  at = copy_bytes_until(from, n, to, nullptr, is_mark);
  if (at < n) {
    to[at] = from[at];
    return at + 1;
  }
  return n;
}

}  // namespace byte_runs
