// SPDX-License-Identifier: MIT
// The caption of the display's window, built from the program's and the
// file's name. The name comes from the command line in any encoding: valid
// UTF-8 is kept, every other byte and every control character becomes '?'.
#include "kits/graphics/display_title.h"

#include <cstddef>
#include <cstring>

#include "kits/graphics/graphics_kit.h"
#include "kits/graphics/kit_state.h"

namespace {

constexpr char plain_title[] = "pcxshow";
char title[160] = "pcxshow";

// Length of the valid UTF-8 sequence at text[at], or 0.
size_t utf8_length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t n = 0;
  uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (at + n > text.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

// Appends the shown form of `text` at title[used], never past the end.
size_t append(size_t used, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = (c >= 0x20 && c < 0x7F) ? 1 : (c >= 0x80 ? utf8_length(text, i) : 0);
    if (used + (n ? n : 1) >= sizeof title) break;
    if (n == 0) {
      title[used++] = '?';
      n = 1;
    } else {
      for (size_t k = 0; k < n; ++k) title[used++] = text[i + k];
    }
    i += n;
  }
  return used;
}

}  // namespace

void display_set_title(std::string_view program, std::string_view file_name) {
  size_t used = append(0, program);
  if (!file_name.empty()) used = append(used, " - ");
  used = append(used, file_name);
  title[used] = '\0';
}

const char* display_title() { return title; }

void display_title_reset() { std::memcpy(title, plain_title, sizeof plain_title); }
