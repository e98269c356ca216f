// SPDX-License-Identifier: MIT
// The recording's byte rendering and its check sum, written once for the
// writer and the reader.
#include "kits/serial/recording_format.h"

#include <array>

namespace {

// Entry n is the register left after shifting the eight bits of n out, low bit first, so
// recording_crc can take a whole byte in one step. Being constexpr, the table is built at compile
// time.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

// Lower-case digits give -1: recording_render writes upper case only, and the reader accepts no
// second spelling.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The inversion on entry undoes the one on the previous call's exit, so summing a file in pieces
// gives the same result as summing it at once.
uint32_t recording_crc(uint32_t crc, std::span<const uint8_t> bytes) {
  crc = ~crc;
  for (const uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::size_t recording_render(uint8_t b, char* out) {
  // "<" opens an escape, so it must itself be escaped: it becomes <3C>, and a line feed <0A>.
  if (b >= 0x20 && b < 0x7F && b != '<') {
    out[0] = static_cast<char>(b);
    return 1;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out[0] = '<';
  out[1] = kHex[b >> 4];
  out[2] = kHex[b & 15];
  out[3] = '>';
  return 4;
}

// On false, `out` keeps what was decoded before the fault.
bool recording_decode(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '<') {
      if (c < 0x20 || c >= 0x7F) return false;
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (i + 3 >= text.size() || text[i + 3] != '>') return false;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const auto b = static_cast<uint8_t>(hi * 16 + lo);
    // One way to write each byte, so that a changed byte cannot hide.
    if (b >= 0x20 && b < 0x7F && b != '<') return false;
    out.push_back(static_cast<char>(b));
    // Three here and one from the loop's own step pass the four characters of <XX>.
    i += 3;
  }
  return true;
}
