// SPDX-License-Identifier: MIT
// The check of a script: the mistakes the session itself would pass over in
// silence or meet only on the line.
#include "sessionrun/script/script_check.h"

#include <strings.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kits/console/console_kit.h"
#include "sessionrun/script/command_language.h"
#include "sessionrun/script/command_line.h"
#include "sessionrun/script/script_reader.h"
#include "sessionrun/session/line_tokens.h"
#include "sessionrun/session/session_report.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/text_helpers.h"

namespace {

constexpr int kLineMost = 79;                 // characters a script line holds
constexpr long kScriptBytesMost = 1L << 24;   // a script is read this far at most
constexpr long kMessageBytesMost = 1L << 24;  // a message file is looked at this far

struct Check {
  int32_t number = 0;            // the line's number, from 1
  std::array<char, 80> shown{};  // its first 79 characters
  int findings = 0;
};

Check check;

void finding(const char* format, ...) __attribute__((format(printf, 1, 2)));

void finding(const char* format, ...) {
  char what[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(what, sizeof what, format, args);
  va_end(args);
  char quoted[96];
  report_quote_line(check.shown.data(), quoted, sizeof quoted);
  screen_printf("script line %ld \"%s\": %s\n", static_cast<long>(check.number), quoted, what);
  ++check.findings;
}

// The words a command needs besides its letter, and what they are; the
// letters missing here need none.
struct Needs {
  char letter;
  int words;
  const char* what;
};
constexpr Needs kNeeds[] = {
    {'a', 1, "the prompt to wait for (and the answer)"},
    {'c', 2, "the command to send and the text to wait for"},
    {'f', 2, "the forum and the capture file"},
    {'h', 1, "the statement to write"},
    {'i', 1, "the text or date to look for"},
    {'n', 1, "the text or date to look for"},
    {'o', 1, "the text or date to look for"},
    {'m', 1, "the message file"},
    {'p', 1, "the number of passes to wait"},
    {'s', 1, "the text to send"},
    {'v', 1, "the attention sequence"},
    {'w', 1, "the text to wait for"},
    {'x', 1, "the file to send"},
};

// A file a line names: there, and a regular file. `may_be_new` for a file
// the line creates.
bool check_file(const char* name, bool may_be_new) {
  struct stat st {};
  if (stat(name, &st) != 0) {
    if (errno == ENOENT && may_be_new) return false;
    finding("file %s: %s", name, std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    finding("file %s: %s, not a regular file", name,
            S_ISDIR(st.st_mode) ? "a directory" : "no file");
    return false;
  }
  return true;
}

// A message text goes out line by line: a file without a single line end
// is one line the service takes as it will.
void check_message_lines(const char* name) {
  std::FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return;
  long seen = 0;
  bool line_end = false;
  for (int c; !line_end && seen < kMessageBytesMost && (c = std::fgetc(f)) != EOF; ++seen) {
    line_end = c == '\n' || c == '\r';
  }
  std::fclose(f);
  if (seen > 0 && !line_end) finding("message file %s has no line ends at all", name);
}

// The command token: condition digit and letter.
bool check_letter(const char* token, char& letter) {
  const char first = token[0];
  if (first >= '0' && first <= '9' && (first == '0' || first > '4')) {
    finding("condition digit %c names no condition (the digits are 1 to 4)", first);
    return false;
  }
  letter = command_letter(token);
  if (letter >= '0' && letter <= '9') {
    finding("condition digits %c%c name no condition (one digit, 1 to 4, before the letter)", first,
            letter);
    return false;
  }
  if (letter == 0) {
    finding("condition digit %c without a command letter", first);
    return false;
  }
  if (!is_command_letter(letter)) {
    const char lower = (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter + 32) : 0;
    if (lower != 0 && is_command_letter(lower)) {
      finding("unknown command letter %c (the letters are lower case: %c)", letter, lower);
    } else if (letter > 0x20 && letter < 0x7F) {
      finding("unknown command letter %c", letter);
    } else {
      finding("unknown command letter 0x%02X", static_cast<unsigned char>(letter));
    }
    return false;
  }
  return true;
}

// One tokenised command line.
void check_command() {
  char letter = 0;
  if (!check_letter(token_text(0), letter)) return;
  const int words = session.token_count - 1;
  for (const Needs& n : kNeeds) {
    if (n.letter == letter && words < n.words) {
      finding("%c needs %s", letter, n.what);
      return;
    }
  }
  // Copies first: rejoin_tokens makes argument 1 the rest of the line.
  std::array<char, kLineBufferSize> first{}, second{};
  copy_text(first.data(), first.size(), token_text(1));
  copy_text(second.data(), second.size(), token_text(2));
  switch (letter) {
    case 'm':
      if (check_file(first.data(), false)) check_message_lines(first.data());
      break;
    case 'x':
      if (std::strlen(first.data()) >= session.transfer_name.size()) {
        finding("file name %s is longer than the %d characters a transfer takes", first.data(),
                static_cast<int>(session.transfer_name.size() - 1));
      } else {
        check_file(first.data(), false);
      }
      break;
    case 'f': check_file(second.data(), true); break;
    case 'l':
      if (words >= 1 && std::strcmp(first.data(), "TTY") != 0 &&
          std::strcmp(first.data(), "realtime") != 0) {
        rejoin_tokens();
        const std::size_t length = std::strlen(token_text(1));
        if (length >= session.dial_string.size()) {
          finding("dial command of %zu characters; the modem takes %d, so it is not dialled",
                  length, static_cast<int>(session.dial_string.size() - 1));
        }
      }
      break;
    default: break;
  }
}

// One line of the script as read up to its LF (or the end of the file).
void check_line(const char* text, int count, bool ended) {
  copy_text(check.shown.data(), check.shown.size(), text);
  if (count > kLineMost) {
    finding("%d characters; a line holds %d at most, so it is not run", count, kLineMost);
    return;
  }
  bool blank = true;
  for (int i = 0; i < count; ++i) blank = blank && (text[i] == ' ' || text[i] == '\t');
  if (blank) return;
  if (count <= 2) {
    finding(
        "a line of 2 characters or fewer is not read (write the end line as \"e\" and two "
        "blanks)");
    return;
  }
  clear_line_buffer();
  copy_text(session.line_buffer.data(), session.line_buffer.size(), text);
  tokenise_line();
  trim_command_token();
  if (strcasecmp(token_text(0), "rem") == 0) return;
  if (!ended) {
    finding("the last line has no line end, so it is not run");
    return;
  }
  if (session.token_count == 0) return;
  check_command();
}

}  // namespace

int check_script() {
  check = Check{};
  std::FILE* file = open_script_file();
  if (file == nullptr) {
    const int error = errno;
    if (error == EINVAL) {
      refuse("cannot open script.bed: not a regular file");
    } else {
      refuse("cannot open script.bed: %s", std::strerror(error));
    }
    return 1;
  }
  std::array<char, kLineMost + 1> text{};
  int count = 0;  // characters of the line, CR bytes not counted
  long read = 0;
  int c = 0;
  for (; read < kScriptBytesMost && (c = std::fgetc(file)) != EOF; ++read) {
    if (c == '\r') continue;
    if (c == '\n') {
      ++check.number;
      check_line(text.data(), count, true);
      count = 0;
      text.fill(0);
      continue;
    }
    if (count < kLineMost) text[static_cast<std::size_t>(count)] = static_cast<char>(c);
    if (count < INT32_MAX) ++count;
  }
  const bool error = std::ferror(file) != 0;
  std::fclose(file);
  if (error) {
    refuse("cannot read script.bed: %s", std::strerror(errno));
    return 1;
  }
  if (count > 0) {
    ++check.number;
    check_line(text.data(), count, false);
  }
  return check.findings == 0 ? 0 : 1;
}
