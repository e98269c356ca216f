// SPDX-License-Identifier: MIT
// The line trace on arbitrary traffic: runs of bytes each way, notes,
// secrets, transfers and a small size bound, in any order. Beyond the
// sanitizers' checks: no secret ever stands whole in an rx or tx entry, and
// the trace never writes past its bound by more than its last line.
//
// Input: a byte that sets the bound (64 bytes times the byte + 1); a byte
// whose low bits give up to kFuzzSecrets secrets, each a length byte (3 to
// 18) and its letters; then a series of operations, each a control byte
// and its bytes:
//   control & 7: 0, 2 rx, 1 tx, 3 note, 4 transfer on/off, 5 modem;
//                6, 7 rx of a prompt that asks for a secret, then the bytes
//   control >> 3: the number of bytes the operation takes (0 to 31).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kits/serial/line_secrets.h"
#include "kits/serial/line_trace.h"
#include "kits/sim/sim_kit.h"

namespace {

// Secrets are spelled from letters no rendering or mark of the trace
// writes, so a whole one in the text can only be a secret shown.
constexpr char kSecretLetters[] = "qzjkw";
constexpr std::size_t kFuzzSecrets = 6;

std::string secret_from(const uint8_t* bytes, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kSecretLetters[bytes[i] % 5];
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  fuzzsupport::enter_scratch_dir();
  fuzzsupport::clear_scratch_dir();
  sim::reset();
  secrets_reset();
  if (line_trace_open_file("t.txt") != 0) std::abort();
  const int64_t limit = int64_t{64} * (data[0] + 1);
  line_trace_limit(limit);
  std::vector<std::string> secrets;
  std::size_t at = 1;
  const std::size_t count = at < size ? data[at++] % (kFuzzSecrets + 1) : 0;
  for (std::size_t k = 0; k < count && at < size; ++k) {
    const std::size_t wanted = 3 + data[at++] % 16;
    const std::size_t n = std::min<std::size_t>(wanted, size - at);
    if (n < 3) break;
    secrets.push_back(secret_from(data + at, n));
    secret_add_text(secrets.back().c_str());
    at += n;
  }
  bool transfer = false;
  while (at < size) {
    const uint8_t control = data[at++];
    const std::size_t n = std::min<std::size_t>(control >> 3, size - at);
    const uint8_t* bytes = data + at;
    at += n;
    switch (control & 7) {
      case 0:
      case 2: line_trace_rx({bytes, n}); break;
      case 1: line_trace_tx({bytes, n}); break;
      case 3:
        line_trace_note("note", std::string(reinterpret_cast<const char*>(bytes), n).c_str());
        break;
      case 4:
        transfer = !transfer;
        line_trace_summarise(transfer ? 1 : 0);
        break;
      case 5: line_trace_modem(n % 2 == 0 ? "DCD" : "DTR", n > 0 ? bytes[0] & 1 : 0); break;
      default: {
        static constexpr uint8_t kPrompt[] = "\r\nYour PIN: ";
        line_trace_rx({kPrompt, sizeof kPrompt - 1});
        line_trace_rx({bytes, n});
        break;
      }
    }
  }
  line_trace_close();
  FILE* f = std::fopen("t.txt", "rb");
  std::string text;
  if (f != nullptr) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    std::fclose(f);
  }
  // The bound, and a last line of at most an entry's size past it.
  if (static_cast<int64_t>(text.size()) > limit + 320) std::abort();
  std::size_t line = 0;
  while (line < text.size()) {
    const std::size_t end = std::min(text.find('\n', line), text.size());
    const std::string entry = text.substr(line, end - line);
    line = end + 1;
    const std::size_t tag = entry.find_first_not_of(' ');
    const std::size_t tag_at = entry.find(' ', tag) + 1;
    if (entry.compare(tag_at, 3, "rx ") != 0 && entry.compare(tag_at, 3, "tx ") != 0) continue;
    for (const std::string& s : secrets) {
      if (entry.find(s, tag_at + 3) != std::string::npos) {
        std::fprintf(stderr, "secret %s shown:\n%s", s.c_str(), text.c_str());
        std::abort();
      }
    }
  }
  return 0;
}
