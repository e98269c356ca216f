// ZSoft PCX header fields and run-length decoding.
#include "kits/graphics/pcx_decode.h"

#include <algorithm>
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
inline Token token_at(const uint8_t* at) {
  const uint32_t byte = at[0];
  const uint32_t pair = (byte + 0x40u) >> 8;  // 1 when both top bits are set
  const uint32_t mask = 0u - pair;
  const uint32_t count = (1u & ~mask) | (byte & 0x3Fu & mask);
  const auto value = static_cast<uint8_t>(byte ^ ((byte ^ at[1]) & mask));
  return {count, 1u + pair, value};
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

uint16_t pcx_column_count(const PcxHeader& header) { return count_between(header.xmin, header.xmax); }

std::size_t pcx_decode_runs(std::span<const uint8_t> in, std::span<uint8_t> line, uint32_t length,
                            PcxRunState& state) {
  // Kept in locals. Two loops without a branch on the data take most bytes
  // of a busy image: one while the longest run still fits in the kept part
  // of the line, one over the part that is only walked. The step after them
  // takes what they leave (a carried run, the ends of the line and of `in`).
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
    while (filled + kLongestRun <= fill_end && at + 1 < in.size()) {
      const Token t = token_at(in.data() + at);
      // Fixed-size fills, one store or a few: the bytes past the run are
      // written again by the runs that follow.
      std::memset(out + filled, t.value, kShortRun);
      if (t.count > kShortRun) std::memset(out + filled + kShortRun, t.value, kLongestRun - kShortRun);
      filled += t.count;
      at += t.size;
    }
    if (filled >= kept) {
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
