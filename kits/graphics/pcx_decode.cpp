// SPDX-License-Identifier: MIT
// ZSoft PCX header fields and run-length decoding.
#include "kits/graphics/pcx_decode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "kits/support/check.h"

namespace {

constexpr std::size_t kLongestRun = 63;  // a count byte's low 6 bits
constexpr std::size_t kShortRun = 16;    // most runs of a busy image: one vector store

int16_t le16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }

uint16_t count_between(int16_t low, int16_t high) {
  return static_cast<uint16_t>(static_cast<uint16_t>(high) - static_cast<uint16_t>(low) + 1u);
}

// Writes `count` copies of `value` at line position `at`, keeping only what
// falls inside the caller's buffer.
void emit(std::span<uint8_t> line, uint32_t at, uint32_t count, uint8_t value) {
  if (at >= line.size()) return;
  const std::size_t kept = std::min<std::size_t>(count, line.size() - at);
  std::memset(line.data() + at, value, kept);
}

// One byte standing for itself, or a count byte and its value, at `at`
// (two bytes readable there). Worked out with masks, not branches: in a
// busy image count bytes come at random, and a branch on them would be
// guessed wrong every few bytes.
struct Token {
  uint32_t count;
  uint32_t size;  // bytes it takes: 1 or 2
  uint8_t value;
};
// The token whose first byte is the low byte of `bytes` (the next byte
// above it).
inline Token token_of(uint32_t bytes) {
  const uint32_t byte = bytes & 0xFFu;
  const uint32_t pair = (byte + 0x40u) >> 8;  // 1 when both top bits are set
  const uint32_t mask = 0u - pair;
  const uint32_t count = (1u & ~mask) | (byte & 0x3Fu & mask);
  const auto value = static_cast<uint8_t>(byte ^ (((bytes >> 8) ^ byte) & 0xFFu & mask));
  return {count, 1u + pair, value};
}
inline Token token_at(const uint8_t* at) { return token_of(at[0] | uint32_t{at[1]} << 8); }

// Eight bytes at a time. Where the tokens of 8 bytes start depends only on
// which of them are count bytes and on whether the first is the value of a
// pair begun before them (the phase), so a table gives it, and the turns
// wait on each other only through the phase, not through the bytes.
struct Heads {
  uint8_t heads;       // bit k: byte k starts a token
  uint8_t next_phase;  // 1: the next 8 begin with the value of a pair
};
constexpr std::array<std::array<Heads, 256>, 2> kHeads = [] {
  std::array<std::array<Heads, 256>, 2> table{};
  for (unsigned phase = 0; phase < 2; ++phase) {
    for (unsigned counts = 0; counts < 256; ++counts) {
      unsigned heads = 0, at = phase;
      while (at < 8) {
        heads |= 1u << at;
        at += 1 + ((counts >> at) & 1);
      }
      table[phase][counts] = {static_cast<uint8_t>(heads), static_cast<uint8_t>(at - 8)};
    }
  }
  return table;
}();

// Bit k of the index set: byte k all ones.
constexpr std::array<uint64_t, 256> kByteMask = [] {
  std::array<uint64_t, 256> table{};
  for (unsigned bits = 0; bits < 256; ++bits) {
    for (unsigned k = 0; k < 8; ++k) {
      if ((bits >> k) & 1) table[bits] |= uint64_t{0xFF} << (8 * k);
    }
  }
  return table;
}();

// Bytes at..at+7, byte k in bits 8k..8k+7.
inline uint64_t load8(const uint8_t* at) {
  uint64_t w;
  std::memcpy(&w, at, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Bit k set when byte k of w is a count byte (both top bits set).
inline uint32_t count_bytes(uint64_t w) {
  const uint64_t top = w & (w << 1) & 0x8080808080808080ull;
  return static_cast<uint32_t>(((top >> 7) * 0x0102040810204080ull) >> 56);
}

}  // namespace

void pcx_decode_header(std::span<const uint8_t, pcx_header_bytes> bytes, PcxHeader& h) {
  const uint8_t* b = bytes.data();
  h.manufacturer = b[0];
  h.version = b[1];
  h.encoding = b[2];
  h.bits_per_pixel = b[3];
  h.xmin = le16(b + 4);
  h.ymin = le16(b + 6);
  h.xmax = le16(b + 8);
  h.ymax = le16(b + 10);
  h.hdpi = le16(b + 12);
  h.vdpi = le16(b + 14);
  std::memcpy(h.colormap, b + 16, sizeof h.colormap);
  h.reserved = b[64];
  h.planes = b[65];
  h.bytes_per_line = static_cast<uint16_t>(b[66] | (b[67] << 8));
  h.palette_info = le16(b + 68);
  h.hscreen = le16(b + 70);
  h.vscreen = le16(b + 72);
  std::memcpy(h.filler, b + 74, sizeof h.filler);
}

uint16_t pcx_row_count(const PcxHeader& header) { return count_between(header.ymin, header.ymax); }

uint16_t pcx_column_count(const PcxHeader& header) {
  return count_between(header.xmin, header.xmax);
}

std::size_t pcx_decode_runs(std::span<const uint8_t> in, std::span<uint8_t> line, uint32_t length,
                            PcxRunState& state) {
  // Kept in locals. Loops without a branch on the data take most bytes of a
  // busy image: a token at a time while the longest run still fits in the
  // kept part of the line; over the part that is only walked, eight bytes
  // at a time until the line ends in them, then a token at a time. The step
  // after them takes what they leave (a carried run, the ends of the line
  // and of `in`).
  std::size_t at = 0;
  uint32_t filled = state.filled;
  uint32_t count = state.carry_count;
  uint8_t value = state.carry_value;
  const std::size_t kept = line.size();
  const std::size_t fill_end = std::min<std::size_t>(kept, length);
  uint8_t* const out = line.data();
  for (std::size_t steps = 0; filled < length; ++steps) {
    SR_CHECK(steps <= std::size_t{length} + in.size());
    if (count != 0) {
      const uint32_t used = std::min(count, length - filled);
      emit(line, filled, used, value);
      filled += used;
      count -= used;
      continue;
    }
    // Two tokens a turn: where the second starts is picked from bytes
    // already loaded, so the turns wait for one load each, not two.
    while (filled + 2 * kLongestRun <= fill_end && at + 4 <= in.size()) {
      uint32_t w;
      std::memcpy(&w, in.data() + at, sizeof w);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
      const Token first = token_of(w);
      const Token second = token_of(w >> (8 * first.size));
      std::memset(out + filled, first.value, kShortRun);
      if (first.count > kShortRun)
        std::memset(out + filled + kShortRun, first.value, kLongestRun - kShortRun);
      filled += first.count;
      std::memset(out + filled, second.value, kShortRun);
      if (second.count > kShortRun)
        std::memset(out + filled + kShortRun, second.value, kLongestRun - kShortRun);
      filled += second.count;
      at += first.size + second.size;
    }
    while (filled + kLongestRun <= fill_end && at + 1 < in.size()) {
      const Token t = token_at(in.data() + at);
      std::memset(out + filled, t.value, kShortRun);
      if (t.count > kShortRun)
        std::memset(out + filled + kShortRun, t.value, kLongestRun - kShortRun);
      filled += t.count;
      at += t.size;
    }
    if (filled >= kept) {
      uint32_t phase = 0;
      while (at + 9 <= in.size()) {  // and the value of a pair that the eighth byte begins
        const uint64_t w = load8(in.data() + at);
        const uint32_t counts = count_bytes(w);
        const Heads h = kHeads[phase][counts];
        const uint32_t pairs = h.heads & counts;
        const uint32_t singles = h.heads & ~counts & 0xFFu;
        // At most 4 pairs: their counts sum to at most 252, no carry
        // between the bytes of the product.
        const uint64_t runs = w & 0x3F3F3F3F3F3F3F3Full & kByteMask[pairs];
        const uint32_t sum = static_cast<uint32_t>(std::popcount(singles)) +
                             static_cast<uint32_t>((runs * 0x0101010101010101ull) >> 56);
        if (filled + sum >= length) break;  // the line ends in these eight: a token at a time
        filled += sum;
        at += 8;
        phase = h.next_phase;
      }
      at += phase;
      while (filled < length && at + 1 < in.size()) {
        const Token t = token_at(in.data() + at);
        value = t.value;
        filled += t.count;
        at += t.size;
      }
      if (filled > length) {  // the last run goes on into the next line
        count = filled - length;
        filled = length;
      }
    }
    if (filled >= length || count != 0) continue;
    if (at >= in.size()) break;
    const uint8_t byte = in[at];
    if ((byte & 0xC0) != 0xC0) {
      if (filled < kept) out[filled] = byte;
      ++filled;
      ++at;
      continue;
    }
    if (at + 1 >= in.size()) break;  // the value comes with the next bytes
    count = byte & 0x3Fu;
    value = in[at + 1];
    at += 2;
  }
  state.filled = filled;
  state.carry_count = static_cast<uint8_t>(count);
  state.carry_value = value;
  return at;
}
