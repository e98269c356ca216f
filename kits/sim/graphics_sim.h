// SPDX-License-Identifier: MIT
// The simulated display half of the graphics kit, for tests: the adapter is
// the test's choice, keys come from a script, and every key wait records the
// emulated screen as the user would have seen it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kits/graphics/graphics_kit.h"

namespace simgfx {

// A VGA with a colour monitor, no keys, empty records, modes allowed.
void reset();

void set_adapter(AdapterInfo info);
// Keys in order; when they run out, a key wait records "keys exhausted" and
// gives Esc, so a test never hangs.
void keys(const std::vector<int16_t>& keys);
inline int16_t scan(uint8_t code) { return static_cast<int16_t>(static_cast<uint16_t>(code << 8)); }
// display_set_mode(1) fails with kit_error_display while set.
void refuse_mode(bool refuse);

// The screen at one key wait: colour numbers, row by row.
struct Frame {
  int16_t width = 0;
  int16_t height = 0;
  std::vector<uint8_t> pixels;
  uint8_t at(int32_t x, int32_t y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};
const std::vector<Frame>& frames();
// "adapter_detect", "mode 1 type 6 \"<title>\"", "mode 0", "keys exhausted".
const std::vector<std::string>& events();
bool has_event(const std::string& prefix);

}  // namespace simgfx
