// SPDX-License-Identifier: MIT
// Turns the bytes a terminal sends for a key into the key codes of the PC
// keyboard: plain characters as they are, the cursor and editing keys as
// scan code * 256.
#pragma once

#include <cstdint>
#include <span>

struct DecodedKey {
  int16_t key;   // the key; kKeyDropped for a sequence that means no key
  uint8_t used;  // bytes taken from the front; 0: a sequence has begun, wait
};

constexpr int16_t kKeyDropped = -1;
// Longest sequence taken whole; a longer one is dropped as unknown.
constexpr uint8_t kKeySequenceMax = 16;

// Decodes the first key in `bytes` (not empty).
//   more_may_follow: true while further bytes of a sequence may still be
//   on their way; false once the short wait for them is over, so that a
//   lone ESC (or ESC followed by an unfinished sequence) is the key kKeyEsc.
// Recognised: ESC [ and ESC O forms of the arrows, Home and End, the
// ESC [ n ~ forms of Insert, Delete, Home, End, PgUp, PgDn (xterm, VT220,
// Linux console), their Ctrl forms with modifier ";5" (any modifier that
// includes Ctrl) and the rxvt Ctrl forms (ESC O a..d, ESC [ n ^). Other
// complete sequences (function keys, mouse reports...) are dropped.
// DEL (127, the Backspace key of most terminals) becomes 8 as on the PC.
DecodedKey decode_terminal_key(std::span<const uint8_t> bytes, bool more_may_follow);
