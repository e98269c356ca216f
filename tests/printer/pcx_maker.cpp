// SPDX-License-Identifier: MIT
#include "tests/printer/pcx_maker.h"

#include <algorithm>

namespace pcxtest {

// Makes one-bit test images, encodes them as PCX files and works out the printer streams expected
// of them. make_image fills raw rows, and encode_pcx puts a 128-byte header before their
// run-length form. The two stream builders go back to the raw rows through white(), so their
// result does not depend on how the file was encoded. raster_rows works the other way and cuts a
// LaserJet stream into the data of its rows.
bool Image::white(int x, int y) const {
  if (x >= width) return true;  // padding prints white
  // Pixel 10 is in byte 1 of its row, at bit 7 - 2 = 5.
  const uint8_t b = data[static_cast<std::size_t>(y * bpl + x / 8)];
  return ((b >> (7 - x % 8)) & 1) != 0;
}

Image make_image(int width, int height, uint32_t seed, int extra_bpl) {
  Image image;
  image.width = width;
  image.height = height;
  // A width of 100 gives 13 bytes, so 4 bits of padding end each row.
  image.bpl = (width + 7) / 8 + extra_bpl;
  image.data.assign(static_cast<std::size_t>(image.bpl * height), seed == 1 ? 0xFF : 0x00);
  // Zero must not reach the generator below: shifts and xors would keep it at zero for good.
  if (seed <= 1) return image;
  uint32_t s = seed;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  std::size_t i = 0;
  while (i < image.data.size()) {
    const uint32_t r = next();
    const std::size_t run = 1 + (r >> 8) % 90;  // runs longer than 63 too
    // The low two bits choose the run's kind: all 0x00, all 0xFF, one repeated byte, or a fresh
    // byte at each place. The sequence depends on the seed alone, so a seed gives the same image
    // every time.
    const uint8_t choice = static_cast<uint8_t>(r % 4);
    for (std::size_t k = 0; k < run && i < image.data.size(); ++k, ++i) {
      image.data[i] = choice == 0   ? 0x00
                      : choice == 1 ? 0xFF
                      : choice == 2 ? static_cast<uint8_t>(r >> 24)
                                    : static_cast<uint8_t>(next());
    }
  }
  return image;
}

namespace {

// Low byte first: 300 is stored as 2C 01.
void put_word(std::string& s, std::size_t at, int v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// Run-length encodes data[begin, end) onto out, runs of at most 63.
void encode_runs(const std::vector<uint8_t>& data, std::size_t begin, std::size_t end, bool pairs,
                 std::string& out) {
  std::size_t i = begin;
  while (i < end) {
    const uint8_t v = data[i];
    std::size_t run = 1;
    if (!pairs) {
      while (i + run < end && run < 63 && data[i + run] == v) ++run;
    }
    // A byte of 0xC0 or above would be read as a count, so even a single one needs a count before
    // it: C5 becomes C1 C5, a lone 05 stays 05, and three 05 become C3 05. With pairs set, run
    // stays 1 and each byte gets C1.
    if (run > 1 || v >= 0xC0 || pairs) out.push_back(static_cast<char>(0xC0 | run));
    out.push_back(static_cast<char>(v));
    i += run;
  }
}

}  // namespace

std::string encode_pcx(const Image& image, Encoding encoding, Header h) {
  std::string out(128, '\0');
  out[0] = static_cast<char>(h.manufacturer);
  out[1] = 5;
  out[2] = 1;
  out[3] = static_cast<char>(h.bits_per_pixel);
  put_word(out, 4, h.xmin);
  put_word(out, 6, h.ymin);
  // The maximum is inclusive: xmin 0 and width 100 give 99.
  put_word(out, 8, h.xmax >= 0 ? h.xmax : h.xmin + image.width - 1);
  put_word(out, 10, h.ymax >= 0 ? h.ymax : h.ymin + image.height - 1);
  put_word(out, 12, 300);
  put_word(out, 14, 300);
  for (int i = 3; i < 6; ++i)
    out[16 + static_cast<std::size_t>(i)] = static_cast<char>(0xFF);  // entry 1 white
  out[65] = static_cast<char>(h.planes);
  put_word(out, 66, h.bpl >= 0 ? h.bpl : image.bpl);
  put_word(out, 68, 1);
  const std::size_t bpl = static_cast<std::size_t>(image.bpl);
  if (encoding == Encoding::stream) {
    encode_runs(image.data, 0, image.data.size(), false, out);
  } else {
    // Each row is encoded as a range of its own, which is what stops a run at the row's end.
    for (std::size_t row = 0; row < static_cast<std::size_t>(image.height); ++row) {
      encode_runs(image.data, row * bpl, (row + 1) * bpl, encoding == Encoding::all_pairs, out);
    }
  }
  return out;
}

namespace {

std::string pack_dots(const std::vector<bool>& dots) {
  std::string bytes((dots.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < dots.size(); ++i) {
    // The first dot goes to bit 7; when the count is not a multiple of 8, the low bits of the last
    // byte stay zero.
    if (dots[i]) bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
  }
  return bytes;
}

// Keeps the pixels whose index within each group of 4 is accepted, over
// whole groups of `group_bits` only (the bytes the rule takes as a unit).
std::vector<bool> pick(const std::vector<bool>& in, std::size_t group_bits,
                       bool (*keep)(std::size_t)) {
  std::vector<bool> out;
  // 104 dots in groups of 32 leave 96 usable; the last 8 are dropped.
  const std::size_t usable = in.size() / group_bits * group_bits;
  for (std::size_t i = 0; i < usable; ++i) {
    if (keep(i % 4)) out.push_back(in[i]);
  }
  return out;
}

}  // namespace

std::string expected_laserjet(const Image& image, const LaserJetOptions& o) {
  std::string s;
  // The literal is split because E is a hex digit and would otherwise be taken into the \x1b
  // escape.
  if (o.reset)
    s += "\x1b"
         "E"
         "\x1b"
         "&l1X";
  s += "\x1b&l0O\x1b*p";
  if (o.x == -1 && o.y == -1) {
    s += "+0X";
  } else {
    s += std::to_string(std::max(o.x, 0)) + "x" + std::to_string(std::max(o.y, 0)) + "Y";
  }
  s += o.resolution == 1 ? "\x1b*t300R" : "\x1b*t150R";
  s += "\x1b*r1A";
  const int scale = (o.scale >= 1 && o.scale <= 4) ? o.scale : 0;
  int toggle = 1;
  for (int y = 0; y < image.height; ++y) {
    const int rows_left = image.height - y;
    // Rows are counted from the bottom. Of 20 rows, scale 1 skips those with 20, 16, 12, 8 and 4
    // left and keeps 15; scale 2 keeps 10 and scale 3 keeps 5.
    if (scale == 1 && rows_left % 4 == 0) continue;
    if (scale == 2 && rows_left % 2 != 0) continue;
    if (scale == 3 && rows_left % 4 != 0) continue;
    std::vector<bool> dots;
    for (int x = 0; x < image.bpl * 8; ++x) dots.push_back(!image.white(x, y));
    switch (scale) {
      case 1: dots = pick(dots, 32, [](std::size_t k) { return k != 3; }); break;
      case 2: dots = pick(dots, 16, [](std::size_t k) { return k < 2; }); break;
      case 3: dots = pick(dots, 32, [](std::size_t k) { return k == 0; }); break;
      case 4: {
        std::vector<bool> twice;
        for (const bool d : dots) {
          twice.push_back(d);
          twice.push_back(d);
        }
        dots = twice;
        break;
      }
      default: break;
    }
    if (o.resolution != 1) {
      // Takes every other row, beginning with the first. Rows dropped by the scale never get here,
      // so the alternation runs over the kept rows only.
      toggle ^= 1;
      if (toggle == 1) continue;
      dots = pick(dots, 16, [](std::size_t k) { return k < 2; });
    }
    const std::string bytes = pack_dots(dots);
    const std::string row = "\x1b*b" + std::to_string(bytes.size()) + "W" + bytes;
    s += row;
    if (scale == 4) s += row;
  }
  s += "\x1b*rB";
  if (o.eject) s += "\x1b&l0H";
  return s;
}

std::string expected_dot_matrix(const Image& image, int x, int y) {
  std::string s = "\x1b@";
  for (int i = 0; i < std::max(y, 0) / 8; ++i) s += "\r\n";
  s += "\x1b"
       "3"
       "\x18";
  const int left = std::max(x, 0) / 8;
  // The line is cut at 128 columns, or 1024 dots, whose count bytes are 0 and 4.
  const int columns = std::min(left + image.bpl, 128);
  const int dots = 8 * columns;
  // A height of 20 gives 3 bands; the last has 4 image rows, and its other bits stay zero.
  for (int band = 0; band * 8 < image.height; ++band) {
    s += "\x1bL";
    s.push_back(static_cast<char>(dots % 256));
    s.push_back(static_cast<char>(dots / 256));
    for (int c = 0; c < dots; ++c) {
      uint8_t head = 0;
      for (int r = 0; r < 8; ++r) {
        const int row = band * 8 + r;
        const int ix = c - 8 * left;
        if (row < image.height && ix >= 0 && !image.white(ix, row))
          head |= static_cast<uint8_t>(0x80 >> r);
      }
      s.push_back(static_cast<char>(head));
    }
    s += "\r\n";
  }
  s += "\f";
  return s;
}

std::vector<std::string> raster_rows(const std::string& stream) {
  std::vector<std::string> rows;
  std::size_t at = 0;
  while ((at = stream.find("\x1b*b", at)) != std::string::npos) {
    std::size_t p = at + 3;
    std::size_t n = 0;
    bool digits = false;
    while (p < stream.size() && stream[p] >= '0' && stream[p] <= '9') {
      n = n * 10 + static_cast<std::size_t>(stream[p] - '0');
      ++p;
      digits = true;
    }
    if (digits && p < stream.size() && stream[p] == 'W') {
      // The search resumes after the n data bytes, so an "ESC *b" among them is not taken for a
      // command. If the stream ends early, the row is just shorter.
      rows.push_back(stream.substr(p + 1, n));
      at = p + 1 + n;
    } else {
      at = p;  // another "ESC *b" sequence, such as a compression mode
    }
  }
  return rows;
}

}  // namespace pcxtest
