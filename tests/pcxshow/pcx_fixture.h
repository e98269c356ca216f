// SPDX-License-Identifier: MIT
// Test support for the viewer: images and a small PCX encoder; a private
// directory per test from the shared scratch fixture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace pcxtest {

// An image of colour numbers (0..1 for one plane, 0..15 for four).
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int32_t planes = 1;
  std::vector<uint8_t> colour;
  // The index of (x, y) in colour; both lie inside the image.
  size_t cell(int32_t x, int32_t y) const {
    return static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
  }
  uint8_t at(int32_t x, int32_t y) const { return colour[cell(x, y)]; }
};

// Colours from a hash of (x, y, seed): no two origins look alike.
Image noise_image(int32_t width, int32_t height, uint32_t seed, int32_t planes = 1);
// Every pixel 0.
Image blank_image(int32_t width, int32_t height);

struct EncodeOptions {
  int16_t xmin = 0;
  int16_t ymin = 0;
  int32_t bytes_per_line = -1;     // -1: the data bytes rounded up to even
  bool runs_across_lines = false;  // runs go on over line ends, as some writers do
};

// The image as a run-length encoded ZSoft PCX, version 5.
std::string encode_pcx(const Image& image, const EncodeOptions& options = {});

// Little-endian 16-bit patch of an encoded file (for malformed headers).
void set_le16(std::string& file, size_t offset, uint16_t value);

using testsupport::read_file;
using testsupport::ScratchDir;
using testsupport::write_file;

}  // namespace pcxtest
