// SPDX-License-Identifier: MIT
// The viewer's key loop.
#include <algorithm>

#include "pcxshow/scroll_view.h"

#include "kits/console/console_kit.h"
#include "pcxshow/escaped.h"

namespace {

constexpr int16_t key_esc = kKeyEsc, key_enter = 13, key_space = 32;
// Steps: sx from 8 to 256, sy always four times sx.
constexpr int32_t least_step = 8, most_step = 256;

}  // namespace

int16_t scroll_view(const StoredImage& image, int16_t w, int16_t h, int16_t x1, int16_t y1,
                    int16_t x2, int16_t y2, int16_t page) {
  // Positions are worked out in 32 bits and clamped, so a step near the
  // 16-bit limit of a very large image cannot wrap around.
  const int32_t ww = int32_t{x2} - x1 + 1, wh = int32_t{y2} - y1 + 1;
  const int32_t mx = w > ww ? w - ww : 0, my = h > wh ? h - wh : 0;
  int32_t vx = 0, vy = 0, last_x = -1, last_y = -1;
  int32_t sx = 32, sy = 128;

  for (;;) {
    if (vx != last_x || vy != last_y) {
      const int16_t drawn = image_draw(image, static_cast<int16_t>(vx), static_cast<int16_t>(vy),
                                       x1, y1, x2, y2, page);
      if (drawn != 0) return drawn;
      last_x = vx;
      last_y = vy;
    }
    const uint16_t key = static_cast<uint16_t>(display_key_wait());
    const auto character = static_cast<uint8_t>(key & 0xFF);
    if (character != 0) {
      switch (character) {
        case key_esc: return kEscaped;
        case key_enter:
        case key_space: return 0;
        case '+':
          if (sx < most_step) {
            sx *= 2;
            sy *= 2;
          }
          break;
        case '-':
          if (sx > least_step) {
            sx /= 2;
            sy /= 2;
          }
          break;
        default: break;
      }
      continue;
    }
    switch (key >> 8) {
      case 0x48: vy -= sy; break;     // Up
      case 0x50: vy += sy; break;     // Down
      case 0x4B: vx -= sx; break;     // Left
      case 0x4D: vx += sx; break;     // Right
      case 0x49: vy -= wh; break;     // PgUp
      case 0x51: vy += wh; break;     // PgDn
      case 0x47: vx = 0; break;       // Home
      case 0x4F: vx = w - ww; break;  // End
      case 0x73: vx -= ww; break;     // Ctrl+Left
      case 0x74: vx += ww; break;     // Ctrl+Right
      case 0x77:
        vx = 0;
        vy = 0;
        break;  // Ctrl+Home
      case 0x75:
        vx = 0;
        vy = h - wh;
        break;  // Ctrl+End
      case 0x84:
        vx = w - ww;
        vy = 0;
        break;  // Ctrl+PgUp
      case 0x76:
        vx = w - ww;
        vy = h - wh;
        break;  // Ctrl+PgDn
      default: continue;
    }
    vx = std::clamp(vx, int32_t{0}, mx);
    vy = std::clamp(vy, int32_t{0}, my);
  }
}
