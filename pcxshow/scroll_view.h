// SPDX-License-Identifier: MIT
// The viewer's key loop, which moves the view over an image larger than the
// screen.
#pragma once

#include <cstdint>

#include "kits/graphics/graphics_kit.h"
#include "pcxshow/escaped.h"

// Shows the image (width w, height h) in the screen window (x1, y1)-(x2, y2)
// and moves the view by the keys until Enter or Space (0) or Esc (kEscaped).
// A failed draw ends it with the draw's result.
int16_t scroll_view(const StoredImage& image, int16_t w, int16_t h, int16_t x1, int16_t y1,
                    int16_t x2, int16_t y2, int16_t page);
