// ZSoft PCX header fields and run-length decoding.
#include "kits/graphics/pcx_decode.h"

#include <algorithm>
#include <cstring>

namespace {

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
  std::size_t at = 0;
  while (state.filled < length) {
    if (state.carry_count == 0) {
      if (at >= in.size()) break;
      const uint8_t byte = in[at];
      if ((byte & 0xC0) == 0xC0) {
        if (at + 1 >= in.size()) break;  // the value comes with the next bytes
        state.carry_count = byte & 0x3F;
        state.carry_value = in[at + 1];
        at += 2;
      } else {
        state.carry_count = 1;
        state.carry_value = byte;
        at += 1;
      }
    }
    const uint32_t used = std::min<uint32_t>(state.carry_count, length - state.filled);
    emit(line, state.filled, used, state.carry_value);
    state.filled += used;
    state.carry_count = static_cast<uint8_t>(state.carry_count - used);
  }
  return at;
}
