// SPDX-License-Identifier: MIT
// The script reader, the tokeniser and decode_command over script.bed bytes:
// either the input itself, or a script drawn from it with long lines (80 to
// 2000 characters), long runs of comments and lines placed across the
// reader's 1000-byte bound. Every line handed over must be one whole line of
// the script, of at most 79 characters, that is not a comment.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kits/sim/sim_kit.h"
#include "sessionrun/script/command_language.h"
#include "sessionrun/script/script_reader.h"
#include "sessionrun/session/session_state.h"

namespace {

constexpr std::size_t kScriptLimit = 256 * 1024;

// Draws numbers from the input; 0 once it is used up.
struct Draw {
  const uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  unsigned byte() { return at < size ? data[at++] : 0; }
  unsigned below(unsigned n) { return ((byte() << 8) | byte()) % n; }
};

void add_line(std::string& script, std::size_t length, char fill, Draw& d) {
  static constexpr char kLetters[] = "acwslmfyzpih";
  std::string line(1, kLetters[d.below(sizeof kLetters - 1)]);
  line += ' ';
  while (line.size() < length) line += (d.below(8) == 0) ? ' ' : fill;
  line.resize(length);
  script += line;
  script += d.below(4) == 0 ? "\r\n" : "\n";
}

std::string drawn_script(Draw& d) {
  std::string script;
  while (d.more() && script.size() < kScriptLimit) {
    switch (d.below(5)) {
      case 0:  // a long line
        add_line(script, 80 + d.below(1921), static_cast<char>('0' + d.below(40)), d);
        break;
      case 1: {  // a run of comments, some of them long
        const unsigned count = 1 + d.below(1200);
        for (unsigned i = 0; i < count && script.size() < kScriptLimit; ++i) {
          script += (i % 3 == 0) ? "REM" : "rem";
          script += " l ATDT5551234 ";
          script.append(i % 50 == 0 ? 100 + i % 300 : i % 20, 'c');
          script += '\n';
        }
        break;
      }
      case 2:  // a line that fits
        add_line(script, 3 + d.below(77), static_cast<char>('a' + d.below(26)), d);
        break;
      case 3:  // short lines up to just before the next 1000-byte mark
        while (script.size() % 1000 < 1000 - 2 - d.below(12)) script += "x\n";
        break;
      default: {  // raw bytes
        const unsigned n = d.below(64);
        for (unsigned i = 0; i < n; ++i) script += static_cast<char>(d.byte());
      }
    }
  }
  return script;
}

// The tokens of a line as the reader hands it over: blank-separated, the
// command token's trailing white space trimmed. None for a line that is not
// run (too short, too long, a comment) or holds only blanks.
std::vector<std::string> expected_tokens(std::string line) {
  line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
  if (line.size() < 3 || line.size() >= 80) return {};
  line = line.substr(0, line.find('\0'));
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    const std::size_t end = std::min(line.find(' ', i), line.size());
    tokens.push_back(line.substr(i, end - i));
    i = end;
  }
  if (tokens.empty()) return {};
  std::string& command = tokens[0];
  while (!command.empty() && std::strchr(" \t\n\v\f\r", command.back()) != nullptr) {
    command.pop_back();
  }
  if (strcasecmp(command.c_str(), "rem") == 0) return {};
  return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzzsupport::enter_scratch_dir();
  Draw d{data, size};
  const std::string script = (size > 0 && (data[0] & 1) != 0)
                                 ? (++d.at, drawn_script(d))
                                 : std::string(reinterpret_cast<const char*>(data), size);
  fuzzsupport::write_file("script.bed", reinterpret_cast<const uint8_t*>(script.data()),
                          script.size());

  std::vector<std::vector<std::string>> expected;
  for (std::size_t from = 0, lf; (lf = script.find('\n', from)) != std::string::npos;
       from = lf + 1) {
    std::vector<std::string> tokens = expected_tokens(script.substr(from, lf - from));
    if (!tokens.empty()) expected.push_back(std::move(tokens));
  }

  sim::reset();
  session = SessionState{};
  reset_session_flags();
  if (open_session_files() != 0) __builtin_trap();
  std::vector<std::vector<std::string>> handed;
  // Each call reads at least one byte, so the script bounds the loop.
  for (std::size_t calls = 0; calls <= script.size() + 1 && read_script_line() == 0; ++calls) {
    const int16_t code = decode_command(token_text(0));
    if (code < 0 || code > 21) __builtin_trap();
    std::vector<std::string> tokens;
    std::size_t length = 0;
    for (int k = 0; k < session.token_count; ++k) {
      tokens.emplace_back(token_text(k));
      length += tokens.back().size() + 1;
    }
    if (length > 80) __builtin_trap();  // never more than one line of 79
    rejoin_tokens();
    if (!tokens.empty()) handed.push_back(std::move(tokens));
  }
  if (handed != expected) __builtin_trap();
  for (std::FILE** f : {&session.script_file, &session.result_file, &session.session_log}) {
    if (*f != nullptr) std::fclose(*f);
    *f = nullptr;
  }
  return 0;
}
