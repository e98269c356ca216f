// SPDX-License-Identifier: MIT
// Bounded copies, the current line's tokens and decimal conversions.
#include "sessionrun/session/text_helpers.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

std::size_t copy_text(char* to, std::size_t size, const char* from) {
  if (size == 0) return 0;
  std::size_t n = 0;
  while (n + 1 < size && from[n] != 0) {
    to[n] = from[n];
    ++n;
  }
  to[n] = 0;
  return n;
}

int16_t decimal_value(const char* text) {
  // Conversions beyond the range of long are clamped by strtol; only the
  // low 16 bits are kept either way.
  const long v = std::strtol(text, nullptr, 10);
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned long>(v) & 0xFFFFu));
}

int32_t decimal_value32(const char* text) {
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int16_t clamp_int16(int64_t value) {
  if (value > INT16_MAX) return INT16_MAX;
  if (value < INT16_MIN) return INT16_MIN;
  return static_cast<int16_t>(value);
}
