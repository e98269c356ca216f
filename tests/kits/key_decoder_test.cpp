// SPDX-License-Identifier: MIT
// The terminal key decoder as a table: bytes in, keys out.
#include "kits/console/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Decodes a whole input the way the keyboard does once no more bytes come.
std::vector<int> decode_all(const std::string& in, bool more_may_follow = false) {
  std::vector<int> keys;
  std::size_t at = 0;
  while (at < in.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(in.data()) + at;
    // Each call sees the bytes from `at` to the end and nothing of earlier calls, so a sequence
    // must be whole in this view to be decoded as one key.
    const DecodedKey d = decode_terminal_key({p, in.size() - at}, more_may_follow);
    // Zero bytes used would leave `at` where it is, so the loop has to stop here; the -2 records
    // the wait in the result, where a row can expect it.
    if (d.used == 0) {
      keys.push_back(-2);  // waiting for more
      break;
    }
    // A dropped sequence adds no key, but its bytes are still passed over below, so the key after
    // it is found: the `x` after the function keys.
    if (d.key != kKeyDropped) keys.push_back(d.key);
    at += d.used;
  }
  return keys;
}

// Ctrl+PgUp's code, 0x84 * 256, is negative as a signed 16-bit key.
constexpr int kCtrlPgUp = static_cast<int16_t>(0x8400);

// `what` names the row when its check fails, since all rows share one loop.
struct Case {
  const char* what;
  std::string bytes;
  std::vector<int> keys;
};

// No more bytes can follow here, so an unfinished sequence comes out byte by byte instead of as
// -2.
TEST(KeyDecoder, TerminalSequencesBecomePcKeys) {
  // Plain keys are their byte value, and the extended ones a code times 256, as 0x4800 is 0x48 *
  // 256. In the overlong row 34 bytes go in and 18 keys come out: the 16 dropped are ESC, `[` and
  // 14 of the 30 ones.
  const Case cases[] = {
      {"plain text", "aZ\r", {'a', 'Z', 13}},
      {"backspace as DEL", "\x7f", {8}},
      {"high byte", "\xc1", {0xc1}},
      {"lone ESC", "\x1b", {27}},
      {"ESC then a letter (Alt)", "\x1bx", {27, 'x'}},
      {"arrows, normal mode", "\x1b[A\x1b[B\x1b[C\x1b[D", {0x4800, 0x5000, 0x4D00, 0x4B00}},
      {"arrows, application mode", "\x1bOA\x1bOB\x1bOC\x1bOD", {0x4800, 0x5000, 0x4D00, 0x4B00}},
      {"Home and End, xterm", "\x1b[H\x1b[F", {0x4700, 0x4F00}},
      {"Home and End, SS3", "\x1bOH\x1bOF", {0x4700, 0x4F00}},
      {"Home and End, VT220", "\x1b[1~\x1b[4~", {0x4700, 0x4F00}},
      {"Home and End, rxvt", "\x1b[7~\x1b[8~", {0x4700, 0x4F00}},
      {"PgUp PgDn Insert Delete", "\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {0x4900, 0x5100, 0x5200, 0x5300}},
      {"Ctrl+Left/Right, xterm", "\x1b[1;5D\x1b[1;5C", {0x7300, 0x7400}},
      {"Ctrl+Home/End, xterm", "\x1b[1;5H\x1b[1;5F", {0x7700, 0x7500}},
      {"Ctrl+PgUp/PgDn, xterm", "\x1b[5;5~\x1b[6;5~", {kCtrlPgUp, 0x7600}},
      {"Ctrl+Shift counts as Ctrl", "\x1b[1;6D", {0x7300}},
      {"Shift+arrow is the arrow", "\x1b[1;2A", {0x4800}},
      {"Ctrl+Up has no code of its own", "\x1b[1;5A", {0x4800}},
      {"rxvt Ctrl forms",
       "\x1bOd\x1bOc\x1b[5^\x1b[6^\x1b[7^\x1b[8^",
       {0x7300, 0x7400, kCtrlPgUp, 0x7600, 0x7700, 0x7500}},
      {"function keys are dropped", "\x1bOP\x1b[15~\x1b[[A\x1b[24~x", {'x'}},
      {"mouse and private sequences dropped", "\x1b[<0;10;20M\x1b[?1h", {}},
      {"sequence broken by a control byte", "\x1b[1\ra", {13, 'a'}},
      {"unfinished sequence at the end", "\x1b[1;", {27, '[', '1', ';'}},
      // The first kKeySequenceMax bytes go; the rest are keys of their own.
      {"overlong sequence cut",
       "\x1b[" + std::string(30, '1') + "~k",
       {'1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '~', 'k'}},
  };
  for (const Case& c : cases) { EXPECT_EQ(decode_all(c.bytes), c.keys) << c.what; }
}

// The same `ESC [ 1 ;` that gives four keys at the end of input gives only -2 here. In `a ESC [`
// the first call uses one byte and the second none, hence 'a' and then -2.
TEST(KeyDecoder, WaitsForTheRestOfASequenceWhileItMayCome) {
  const Case cases[] = {
      {"ESC alone", "\x1b", {-2}},
      {"ESC [", "\x1b[", {-2}},
      {"ESC O", "\x1bO", {-2}},
      {"ESC [ 1 ;", "\x1b[1;", {-2}},
      {"key before an unfinished sequence", "a\x1b[", {'a', -2}},
      {"ESC then a plain key needs no wait", "\x1bq", {27, 'q'}},
  };
  for (const Case& c : cases) { EXPECT_EQ(decode_all(c.bytes, true), c.keys) << c.what; }
}

}  // namespace
