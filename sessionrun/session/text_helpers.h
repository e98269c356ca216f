// SPDX-License-Identifier: MIT
// Text helpers every layer of the session uses: bounded copies and the
// standard decimal conversions.
#pragma once

#include <cstddef>
#include <cstdint>

// The size of a command's working text: 79 characters and a terminator.
constexpr int kWorkTextSize = 80;

// Copies text into a buffer of `size` bytes, cut to size - 1 characters and
// always terminated. Returns the number of characters copied.
std::size_t copy_text(char* to, std::size_t size, const char* from);

// The standard decimal conversion (leading white space, optional sign,
// digits up to the first other character, 0 when there are none), taken as
// a signed 16-bit number: the low 16 bits, so 38400 reads as -27136.
int16_t decimal_value(const char* text);

// The same conversion kept as a signed 32-bit number (clamped at its range).
int32_t decimal_value32(const char* text);

// A value held at the signed 16-bit limits rather than wrapped.
int16_t clamp_int16(int64_t value);
