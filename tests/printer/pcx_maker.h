// SPDX-License-Identifier: MIT
// Test images: one-bit pixel grids written out as ZSoft PCX files by an
// encoder of our own, and the printed forms we expect of them, worked out
// pixel by pixel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pcxtest {

// A 1-bit image as stored in a PCX file: rows of bpl bytes, pixel 0 in
// bit 7, a 1 bit white and a 0 bit black.
struct Image {
  int width = 0;
  int height = 0;
  int bpl = 0;
  std::vector<uint8_t> data;  // height * bpl bytes
  bool white(int x, int y) const;
};

// A width x height image with bpl = (width + 7) / 8 + extra_bpl, filled by
// the seed's pattern (0 gives all black, 1 all white, others pseudo-random
// with long runs and bytes of 0xC0 and above). Padding bits are filled the
// same way, so they are black about half the time.
Image make_image(int width, int height, uint32_t seed, int extra_bpl = 0);

enum class Encoding {
  per_row,    // runs end at every row end (what most writers do)
  stream,     // runs carry on across row ends
  all_pairs,  // every byte as a count/value pair, up to 2 * bpl bytes a row
};

struct Header {
  uint8_t manufacturer = 10;
  uint8_t bits_per_pixel = 1;
  uint8_t planes = 1;
  uint16_t xmin = 0, ymin = 0;
  int xmax = -1, ymax = -1;  // -1: from the image
  int bpl = -1;              // -1: from the image
};

// The PCX file of the image, with a black-and-white palette.
std::string encode_pcx(const Image& image, Encoding encoding = Encoding::per_row,
                       Header header = {});

// --- expected printer streams --------------------------------------------------
struct LaserJetOptions {
  int resolution = 1;
  int scale = 0;
  bool reset = true;
  bool eject = true;
  int x = 0, y = 0;
};
// The whole LaserJet stream of the image, from the pixels: rows kept by
// scale and resolution, pixels picked one by one, a black pixel a dot.
std::string expected_laserjet(const Image& image, const LaserJetOptions& options = {});

// The whole dot-matrix stream (reset and eject on) with the image at (x, y).
std::string expected_dot_matrix(const Image& image, int x = 0, int y = 0);

// The data bytes of every "ESC *b <n> W" raster row in a stream.
std::vector<std::string> raster_rows(const std::string& stream);

}  // namespace pcxtest
