// SPDX-License-Identifier: MIT
// The emulated screen that image_draw writes: bit planes laid out as the
// adapter's video memory would be, one bit per pixel per plane, most
// significant bit leftmost. The display half of the kit (SDL2 window or the
// simulated kit) enters and leaves the graphics mode through these
// operations and reads the pixels back to show them.
#pragma once

#include <cstdint>

#include "kits/graphics/graphics_kit.h"

// Screen layout of a display type.
struct DisplayLayout {
  DisplayType type;
  int16_t width;
  int16_t height;
  int16_t planes;
};

// The layout of a type the kit can show, or nullptr.
const DisplayLayout* display_layout(DisplayType type);

inline constexpr int32_t screen_max_width = 720;
inline constexpr int32_t screen_max_height = 480;
inline constexpr int32_t screen_max_planes = 4;
inline constexpr int32_t screen_row_bytes = screen_max_width / 8;

// Enters the current type's graphics mode: the screen is cleared to 0.
// 0, or kit_error_type without a current type the kit can show.
int16_t screen_enter_graphics();
// Back to text mode: image_draw is refused from now on.
void screen_enter_text();
// The layout in use while in graphics mode, else nullptr.
const DisplayLayout* screen_graphics_layout();

// One row of one plane of the emulated screen (screen_row_bytes bytes).
const uint8_t* screen_plane_row(int32_t plane, int32_t y);
// The colour number 0..15 of a pixel (planes as bits 0..3); 0 outside.
uint8_t screen_pixel(int32_t x, int32_t y);
// Counts changes of the screen, so the display shows only new frames.
uint32_t screen_generation();

// Last value given to hercules_allow_graphics (1 or 3).
int16_t hercules_port_value();
