// SPDX-License-Identifier: MIT
#include "tests/pcxshow/pcx_fixture.h"

#include <algorithm>
#include <cstdlib>

namespace pcxtest {

namespace {

// Spreads the input's bits over the whole word. The shifts and the odd multipliers can be undone
// modulo 2^32, so different inputs give different results.
uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Both bytes must already exist in the string, for nothing is appended. -3 arrives as 0xFFFD and
// is stored as FD FF.
void put_le16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

// Three zero bytes become C3 00. The count has six bits, hence the limit of 63. A lone byte of
// 0xC0 or more would read as a count, so it is written as a run of one: C5 becomes C1 C5.
void encode_line(std::string& out, const std::vector<uint8_t>& line) {
  for (size_t i = 0; i < line.size();) {
    size_t n = 1;
    while (i + n < line.size() && n < 63 && line[i + n] == line[i]) ++n;
    if (n > 1 || line[i] >= 0xC0) { out.push_back(static_cast<char>(0xC0 | n)); }
    out.push_back(static_cast<char>(line[i]));
    i += n;
  }
}

}  // namespace

Image noise_image(int32_t width, int32_t height, uint32_t seed, int32_t planes) {
  Image image{width, height, planes, {}};
  // The index one row past the end equals width * height, the number of pixels.
  image.colour.resize(image.cell(0, height));
  const uint32_t mask = planes == 4 ? 15 : 1;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // The row is hashed with the seed first, so the same arguments give the same image again.
      image.colour[image.cell(x, y)] = static_cast<uint8_t>(
          mix(static_cast<uint32_t>(x) * 0x9E3779B1U ^ mix(static_cast<uint32_t>(y) + seed)) &
          mask);
    }
  }
  return image;
}

Image blank_image(int32_t width, int32_t height) {
  Image image{width, height, 1, {}};
  image.colour.assign(image.cell(0, height), 0);
  return image;
}

std::string encode_pcx(const Image& image, const EncodeOptions& options) {
  const int32_t data_bytes = (image.width + 7) / 8;
  // PCX lines have an even number of bytes: 20 pixels fill 3 bytes and get 4.
  const int32_t bpl =
      options.bytes_per_line >= 0 ? options.bytes_per_line : (data_bytes + 1) / 2 * 2;
  std::string out(128, '\0');
  out[0] = 10;
  out[1] = 5;
  out[2] = 1;
  out[3] = 1;
  put_le16(out, 4, static_cast<uint16_t>(options.xmin));
  put_le16(out, 6, static_cast<uint16_t>(options.ymin));
  put_le16(out, 8, static_cast<uint16_t>(options.xmin + image.width - 1));
  put_le16(out, 10, static_cast<uint16_t>(options.ymin + image.height - 1));
  put_le16(out, 12, 300);
  put_le16(out, 14, 300);
  for (int i = 0; i < 16; ++i) {  // a grey ramp, which the viewer ignores
    for (int c = 0; c < 3; ++c)
      out[static_cast<size_t>(16 + i * 3 + c)] = static_cast<char>(i * 17);
  }
  out[65] = static_cast<char>(image.planes);
  put_le16(out, 66, static_cast<uint16_t>(bpl));
  put_le16(out, 68, 1);
  std::vector<uint8_t> line, all_lines;
  for (int32_t y = 0; y < image.height; ++y) {
    // A line holds its planes one after another, bpl bytes apiece, with unused bits left 0.
    line.assign(static_cast<size_t>(bpl) * static_cast<size_t>(image.planes), 0);
    for (int32_t p = 0; p < image.planes; ++p) {
      // The second condition drops pixels that a smaller bytes_per_line option has no room for.
      for (int32_t x = 0; x < image.width && x / 8 < bpl; ++x) {
        if (image.at(x, y) & (1 << p))
          line[static_cast<size_t>(p * bpl + x / 8)] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
    }
    if (options.runs_across_lines) {
      all_lines.insert(all_lines.end(), line.begin(), line.end());
    } else {
      encode_line(out, line);
    }
  }
  // Encoded in one go, so a run can pass from one line into the next.
  if (options.runs_across_lines) encode_line(out, all_lines);
  return out;
}

void set_le16(std::string& file, size_t offset, uint16_t value) { put_le16(file, offset, value); }

}  // namespace pcxtest
