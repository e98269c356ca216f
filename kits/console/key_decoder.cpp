// SPDX-License-Identifier: MIT
// The terminal key decoder (see key_decoder.h).
#include "kits/console/key_decoder.h"

#include "kits/console/console_kit.h"

namespace {

// PC scan codes of the keys a terminal sends as sequences.
enum : int16_t {
  kUp = 0x48,
  kDown = 0x50,
  kLeft = 0x4B,
  kRight = 0x4D,
  kHome = 0x47,
  kEnd = 0x4F,
  kPgUp = 0x49,
  kPgDn = 0x51,
  kInsert = 0x52,
  kDelete = 0x53,
  kCtrlLeft = 0x73,
  kCtrlRight = 0x74,
  kCtrlHome = 0x77,
  kCtrlEnd = 0x75,
  kCtrlPgUp = 0x84,
  kCtrlPgDn = 0x76,
};

constexpr int16_t scan(int16_t code) { return static_cast<int16_t>(code * 256); }

// The Ctrl form of a key where the PC keyboard has one; the plain key
// otherwise (Ctrl+Up, Ctrl+Insert ... have no code of their own here).
int16_t with_ctrl(int16_t code) {
  switch (code) {
    case kLeft: return kCtrlLeft;
    case kRight: return kCtrlRight;
    case kHome: return kCtrlHome;
    case kEnd: return kCtrlEnd;
    case kPgUp: return kCtrlPgUp;
    case kPgDn: return kCtrlPgDn;
    default: return code;
  }
}

// The key of a final letter after ESC [ or ESC O; 0 when none.
int16_t letter_key(uint8_t final) {
  switch (final) {
    case 'A': return kUp;
    case 'B': return kDown;
    case 'C': return kRight;
    case 'D': return kLeft;
    case 'H': return kHome;
    case 'F': return kEnd;
    default: return 0;
  }
}

// The key of ESC [ n ~; 0 when none.
int16_t tilde_key(int n) {
  switch (n) {
    case 1:
    case 7: return kHome;
    case 2: return kInsert;
    case 3: return kDelete;
    case 4:
    case 8: return kEnd;
    case 5: return kPgUp;
    case 6: return kPgDn;
    default: return 0;
  }
}

// xterm modifier parameter m: 1 + (Shift 1 | Alt 2 | Ctrl 4 | Meta 8).
bool has_ctrl(int m) { return m >= 2 && ((m - 1) & 4) != 0; }

DecodedKey key(int16_t code, uint8_t used) { return {scan(code), used}; }
DecodedKey dropped(uint8_t used) { return {kKeyDropped, used}; }

// ESC O x (SS3): application-mode cursor keys and rxvt Ctrl+arrows.
DecodedKey decode_ss3(std::span<const uint8_t> b) {
  const uint8_t f = b[2];
  if (const int16_t k = letter_key(f)) return key(k, 3);
  switch (f) {
    case 'a': return key(kUp, 3);
    case 'b': return key(kDown, 3);
    case 'c': return key(kCtrlRight, 3);
    case 'd': return key(kCtrlLeft, 3);
    default: return dropped(3);
  }
}

// ESC [ params intermediates final (CSI), the whole sequence in b[0..len).
DecodedKey decode_csi(std::span<const uint8_t> b, uint8_t len) {
  // Up to two numeric parameters; anything else marks a sequence we drop.
  int params[2] = {0, 0};
  int count = 0;
  bool plain = true;
  for (uint8_t i = 2; i + 1 < len; ++i) {
    const uint8_t c = b[i];
    if (c >= '0' && c <= '9') {
      if (count == 0) count = 1;
      if (count <= 2 && params[count - 1] < 1000)
        params[count - 1] = params[count - 1] * 10 + (c - '0');
    } else if (c == ';') {
      count = (count == 0 ? 1 : count) + 1;
    } else {
      plain = false;  // '[' (Linux console F-keys), '?', '<' (mouse) ...
    }
  }
  const uint8_t f = b[len - 1];
  if (!plain || count > 2) return dropped(len);
  const bool ctrl = count == 2 && has_ctrl(params[1]);
  if (f == '~' || f == '^') {
    const int16_t k = tilde_key(params[0]);
    if (k == 0) return dropped(len);
    return key((ctrl || f == '^') ? with_ctrl(k) : k, len);
  }
  const int16_t k = letter_key(f);
  if (k == 0 || (count >= 1 && params[0] > 1)) return dropped(len);
  return key(ctrl ? with_ctrl(k) : k, len);
}

}  // namespace

DecodedKey decode_terminal_key(std::span<const uint8_t> bytes, bool more_may_follow) {
  if (bytes.empty()) return {kKeyDropped, 0};
  const uint8_t first = bytes[0];
  if (first == 127) return {8, 1};
  if (first != kKeyEsc) return {first, 1};
  // What a sequence still unfinished gives: wait, or ESC on its own once
  // the rest can no longer come (the bytes after it are keys of their own).
  const DecodedKey unfinished = more_may_follow ? DecodedKey{0, 0} : DecodedKey{kKeyEsc, 1};
  if (bytes.size() == 1) return unfinished;

  const uint8_t intro = bytes[1];
  if (intro == 'O') {
    if (bytes.size() < 3) return unfinished;
    if (bytes[2] < 0x40 || bytes[2] > 0x7E) return {kKeyEsc, 1};
    return decode_ss3(bytes);
  }
  if (intro != '[') return {kKeyEsc, 1};  // ESC then an ordinary key (Alt+key)

  // The Linux console's F1..F5: ESC [ [ A..E.
  if (bytes.size() >= 3 && bytes[2] == '[') return bytes.size() < 4 ? unfinished : dropped(4);

  // CSI: parameter and intermediate bytes 0x20..0x3F, then a final byte
  // 0x40..0x7E.
  for (std::size_t i = 2; i < bytes.size(); ++i) {
    const uint8_t c = bytes[i];
    if (i >= kKeySequenceMax) return dropped(static_cast<uint8_t>(i));
    if (c >= 0x20 && c <= 0x3F) continue;
    if (c >= 0x40 && c <= 0x7E) return decode_csi(bytes, static_cast<uint8_t>(i + 1));
    // A byte that cannot be part of a sequence: the sequence so far was a
    // broken one; drop it and let the byte be a key of its own.
    return dropped(static_cast<uint8_t>(i));
  }
  return unfinished;
}
