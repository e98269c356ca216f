// SPDX-License-Identifier: MIT
// Display types, the current type and mode, and image_draw into the
// emulated screen.
#include "kits/graphics/emulated_screen.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "kits/graphics/kit_state.h"
#include "kits/graphics/store_access.h"
#include "kits/support/check.h"

namespace {

constexpr std::array<DisplayLayout, 5> layouts{{
    {1, 640, 200, 1},
    {4, 640, 350, 1},
    {5, 640, 350, 4},
    {6, 640, 480, 1},
    {9, 720, 348, 1},
}};

struct ScreenState {
  DisplayType current = display_none;
  const DisplayLayout* graphics = nullptr;  // set while in graphics mode
  uint32_t generation = 0;
  int16_t hercules_value = 1;
  uint8_t bits[screen_max_planes][screen_max_height][screen_row_bytes] = {};
};

ScreenState screen;

// Eight bits of `src` starting at bit `at` (which may lie up to 7 bits before
// the row: those read as 0). The caller guarantees one byte of slack after
// the last bit it uses, which the stored rows' two spare bytes provide.
inline uint8_t fetch8(const uint8_t* src, int32_t at) {
  if (at < 0) return static_cast<uint8_t>(src[0] >> -at);
  const int32_t b = at >> 3;
  const int32_t shift = at & 7;
  if (shift == 0) return src[b];
  return static_cast<uint8_t>((src[b] << shift) | (src[b + 1] >> (8 - shift)));
}

// dst bits [d, d + n) := src bits [s, s + n); bit 0 is the leftmost of byte 0.
void copy_bits(const uint8_t* src, int32_t s, uint8_t* dst, int32_t d, int32_t n) {
  SR_CHECK(d >= 0 && n > 0 && d + n <= screen_max_width && s >= -7);
  const int32_t first = d >> 3;
  const int32_t last = (d + n - 1) >> 3;
  for (int32_t byte = first; byte <= last; ++byte) {
    const int32_t lo = std::max(d, byte * 8) - byte * 8;          // first bit in the byte
    const int32_t hi = std::min(d + n, byte * 8 + 8) - byte * 8;  // one past the last
    const uint8_t mask = static_cast<uint8_t>((0xFF >> lo) & (0xFF << (8 - hi)));
    const uint8_t value = fetch8(src, s + (byte * 8 - d));
    dst[byte] = static_cast<uint8_t>((dst[byte] & ~mask) | (value & mask));
  }
}

}  // namespace

const DisplayLayout* display_layout(DisplayType type) {
  for (const DisplayLayout& layout : layouts) {
    if (layout.type == type) return &layout;
  }
  return nullptr;
}

void screen_reset() { screen = ScreenState{}; }

int16_t hercules_allow_graphics(int16_t value) {
  screen.hercules_value = (value == 1 || value == 3) ? value : 1;
  return 0;
}

int16_t hercules_port_value() { return screen.hercules_value; }

int16_t display_set_type(DisplayType type) {
  if (type < 0 || type > display_type_most) return kit_error_type;
  screen.current = type;
  return 0;
}

DisplayType display_current_type() { return screen.current; }

int16_t screen_enter_graphics() {
  const DisplayLayout* layout = display_layout(screen.current);
  if (layout == nullptr) return kit_error_type;
  std::memset(screen.bits, 0, sizeof screen.bits);
  screen.graphics = layout;
  ++screen.generation;
  return 0;
}

void screen_enter_text() {
  screen.graphics = nullptr;
  ++screen.generation;
}

const DisplayLayout* screen_graphics_layout() { return screen.graphics; }

const uint8_t* screen_plane_row(int32_t plane, int32_t y) {
  SR_CHECK(plane >= 0 && plane < screen_max_planes && y >= 0 && y < screen_max_height);
  return screen.bits[plane][y];
}

uint8_t screen_pixel(int32_t x, int32_t y) {
  const DisplayLayout* layout = screen.graphics;
  if (layout == nullptr || x < 0 || y < 0 || x >= layout->width || y >= layout->height) return 0;
  uint8_t colour = 0;
  for (int32_t p = 0; p < layout->planes; ++p) {
    if (screen.bits[p][y][x >> 3] & (0x80 >> (x & 7))) colour |= static_cast<uint8_t>(1 << p);
  }
  return colour;
}

uint32_t screen_generation() { return screen.generation; }

int16_t image_draw(const StoredImage& image, int16_t vx, int16_t vy, int16_t x1, int16_t y1,
                   int16_t x2, int16_t y2, int16_t page) {
  const DisplayLayout* layout = screen.graphics;
  if (layout == nullptr) return display_layout(screen.current) ? kit_error_mode : kit_error_type;
  if (image.type != layout->type) return kit_error_mode;
  if (!image.loaded || page != 0 || x2 < x1 || y2 < y1) return kit_error_argument;

  // The screen point (x1, y1) shows the image point (vx, vy); keep the part
  // of the window that lies on the screen and on the image.
  int32_t sx1 = std::max<int32_t>(x1, 0), sy1 = std::max<int32_t>(y1, 0);
  int32_t sx2 = std::min<int32_t>(x2, layout->width - 1);
  int32_t sy2 = std::min<int32_t>(y2, layout->height - 1);
  const int32_t dx = int32_t{vx} - x1, dy = int32_t{vy} - y1;  // image = screen + d
  sx1 = std::max(sx1, -dx);
  sy1 = std::max(sy1, -dy);
  sx2 = std::min(sx2, image.width - 1 - dx);
  sy2 = std::min(sy2, image.height - 1 - dy);
  if (sx1 > sx2 || sy1 > sy2) return 0;

  // What is left lies on the screen and, shifted by d, on the image.
  SR_CHECK(sx1 >= 0 && sy1 >= 0 && sx2 < layout->width && sy2 < layout->height);
  SR_CHECK(sx1 + dx >= 0 && sy1 + dy >= 0 && sx2 + dx < image.width && sy2 + dy < image.height);
  static uint8_t scratch[stored_row_max_bytes];
  const int32_t count = sx2 - sx1 + 1;
  for (int32_t sy = sy1; sy <= sy2; ++sy) {
    const uint8_t* row = store_get_row(image, sy + dy, scratch);
    if (row == nullptr) return kit_error_store;
    for (int32_t p = 0; p < layout->planes; ++p) {
      copy_bits(row + p * image.row_bytes, sx1 + dx, screen.bits[p][sy], sx1, count);
    }
  }
  ++screen.generation;
  return 0;
}
