// SPDX-License-Identifier: MIT
// The whole graphics kit back to its start.
#include "kits/graphics/graphics_kit.h"
#include "kits/graphics/kit_state.h"

void graphics_kit_reset() {
  screen_reset();
  display_title_reset();
  stores_reset();
  work_buffer_reset();
}
