// SPDX-License-Identifier: MIT
// The check of a script: the mistakes the session itself would pass over in
// silence or meet only on the line.
#include "sessionrun/script/script_check.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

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
  std::array<char, 300> file{};  // the script as findings name it
  int32_t number = 0;            // the line's number, from 1
  std::array<char, 80> shown{};  // its first 79 characters
  bool end_line = false;         // some line's letter is e
  int findings = 0;
};

Check check;

// One finding, in the form editors and compilers use, so that an editor can
// jump to the line: FILE:LINE: what ("the line"), and what follows from it.
void finding(const char* then, const char* format, ...) __attribute__((format(printf, 2, 3)));

void finding(const char* then, const char* format, ...) {
  char what[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(what, sizeof what, format, args);
  va_end(args);
  char quoted[96];
  report_quote_line(check.shown.data(), quoted, sizeof quoted);
  screen_printf("%s:%ld: %s (\"%s\")%s\n", check.file.data(), static_cast<long>(check.number), what,
                quoted, then);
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

// What each letter does, for a first word that is read as its letter.
struct Does {
  char letter;
  const char* what;
};
constexpr Does kDoes[] = {
    {'a', "answer a prompt"},
    {'c', "send a command and wait for a text"},
    {'d', "nothing"},
    {'e', "the end of the session"},
    {'f', "read a forum"},
    {'h', "write a statement"},
    {'i', "page a listing to its first hit"},
    {'j', "start a mail message"},
    {'k', "end a mail message"},
    {'l', "dial, or read the greeting"},
    {'m', "type a message file"},
    {'n', "page a listing"},
    {'o', "page the classified advertisements"},
    {'p', "pause"},
    {'r', "the keyboard until ESC"},
    {'s', "send a line"},
    {'t', "close the capture file"},
    {'u', "pause 60 passes"},
    {'v', "the network's attention sequence"},
    {'w', "wait for a text"},
    {'x', "send a file"},
    {'y', "receive a file"},
    {'z', "send Ctrl-Z"},
};

const char* what_letter_does(char letter) {
  for (const Does& d : kDoes) {
    if (d.letter == letter) return d.what;
  }
  return "";
}

// A file a line names: there, and a regular file. `may_be_new` for a file
// the line creates.
bool check_file(const char* name, bool may_be_new) {
  struct stat st {};
  if (stat(name, &st) != 0) {
    if (errno == ENOENT && may_be_new) return false;
    finding("", "file %s: %s", name, std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    finding("", "file %s: %s, not a regular file", name,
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
  if (seen > 0 && !line_end) finding("", "message file %s has no line ends at all", name);
}

// A transfer's file name must fit the transfer's own: a longer one fails.
bool check_transfer_name(const char* name, const char* then) {
  if (std::strlen(name) < session.transfer_name.size()) return true;
  finding(then, "file name %s is longer than the %d characters a transfer takes", name,
          static_cast<int>(session.transfer_name.size() - 1));
  return false;
}

// Whether `token` is a command as written: an optional digit 1 to 4 and a
// command letter, nothing more.
bool is_command_token(const char* token) {
  const std::size_t length = std::strlen(token);
  const bool digit = token[0] >= '1' && token[0] <= '4';
  return length == (digit ? 2u : 1u) && is_command_letter(token[length - 1]);
}

// The command token: condition digit and letter.
bool check_letter(const char* token, char& letter) {
  const char first = token[0];
  if (first >= '0' && first <= '9' && (first == '0' || first > '4')) {
    finding(", skipped (the digits are 1 to 4)", "condition digit %c names no condition", first);
    return false;
  }
  letter = command_letter(token);
  if (letter >= '0' && letter <= '9') {
    finding(", skipped (one digit, 1 to 4, before the letter)",
            "condition digits %c%c name no condition", first, letter);
    return false;
  }
  if (letter == 0) {
    finding(", skipped", "condition digit %c without a command letter", first);
    return false;
  }
  if (!is_command_letter(letter)) {
    const char lower = (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter + 32) : 0;
    if (lower != 0 && is_command_letter(lower)) {
      char then[48];
      std::snprintf(then, sizeof then, ", skipped (the letters are lower case: %c)", lower);
      finding(then, "unknown command letter %c", letter);
    } else if (letter > 0x20 && letter < 0x7F) {
      finding(", skipped", "unknown command letter %c", letter);
    } else {
      finding(", skipped", "unknown command letter 0x%02X", static_cast<unsigned char>(letter));
    }
    return false;
  }
  return true;
}

// One tokenised command line.
void check_command() {
  char letter = 0;
  const char* const token = token_text(0);
  if (!check_letter(token, letter)) return;
  if (letter == 'e') check.end_line = true;
  if (!is_command_token(token)) {
    // Only the letter counts: "remark" is r, which waits for the keyboard.
    char then[64];
    std::snprintf(then, sizeof then, ": %s", what_letter_does(letter));
    finding(then, "first word %s is read as its letter %c", token, letter);
    return;
  }
  const int words = session.token_count - 1;
  for (const Needs& n : kNeeds) {
    if (n.letter == letter && words < n.words) {
      finding("", "%c needs %s", letter, n.what);
      return;
    }
  }
  // Copies first: rejoin_tokens makes argument 1 the rest of the line.
  std::array<char, kLineBufferSize> first{}, second{};
  copy_text(first.data(), first.size(), token_text(1));
  copy_text(second.data(), second.size(), token_text(2));
  switch (letter) {
    case 'a':
      if (words < 2) finding(", so the prompt gets an empty line", "a without an answer");
      break;
    case 'd': finding(", so the line is left out", "letter d does nothing"); break;
    case 'm':
      if (check_file(first.data(), false)) check_message_lines(first.data());
      break;
    case 'x':
      if (check_transfer_name(first.data(), "")) check_file(first.data(), false);
      break;
    case 'y':
      if (words == 0) {
        finding(", so its statements name no file description", "y without a text");
      } else if (words >= 2 && strcasecmp(first.data(), "Default") != 0) {
        check_transfer_name(first.data(), ", so the download fails");
      }
      break;
    case 'f':
      // Argument 1 is never used: without the "-" there, the capture file
      // is the word meant for the last read.
      if (words == 2 && std::strcmp(first.data(), "-") != 0) {
        char then[sizeof ", so the capture file is " + kLineBufferSize];
        std::snprintf(then, sizeof then, ", so the capture file is %s", second.data());
        finding(then, "f without its \"-\"");
      } else {
        check_file(second.data(), true);
      }
      break;
    case 'l':
      if (words >= 1 && std::strcmp(first.data(), "TTY") != 0 &&
          std::strcmp(first.data(), "realtime") != 0) {
        rejoin_tokens();
        const std::size_t length = std::strlen(token_text(1));
        if (length >= session.dial_string.size()) {
          finding(", so it is not dialled", "dial command of %zu characters; the modem takes %d",
                  length, static_cast<int>(session.dial_string.size() - 1));
        }
      }
      break;
    default: break;
  }
}

// A line of 2 characters or fewer is never read: the hint shows the line's
// own command as it reads.
void check_short_line() {
  clear_line_buffer();
  copy_text(session.line_buffer.data(), session.line_buffer.size(), check.shown.data());
  tokenise_line();
  trim_command_token();
  char then[64] = {};
  if (session.token_count > 0 && is_command_token(token_text(0))) {
    std::snprintf(then, sizeof then, " (write it as \"%s\" and two blanks)", token_text(0));
  }
  finding(then, "a line of 2 characters or fewer is not read");
}

// One line of the script as read up to its LF (or the end of the file):
// its first 79 characters, its length (CR bytes not counted) and its 80th
// character.
void check_line(const char* text, int count, char first_dropped, bool ended) {
  copy_text(check.shown.data(), check.shown.size(), text);
  bool blank = true;
  for (int i = 0; i < count && i < kLineMost; ++i)
    blank = blank && (text[i] == ' ' || text[i] == '\t');
  if (blank && count <= kLineMost) return;
  if (count <= 2) {
    check_short_line();
    return;
  }
  clear_line_buffer();
  copy_text(session.line_buffer.data(), session.line_buffer.size(), text);
  tokenise_line();
  trim_command_token();
  const int kept = count < kLineMost ? count : kLineMost;
  if (is_comment_line(kept, count > kLineMost, first_dropped)) return;  // skipped without a word
  if (count > kLineMost) {
    finding(", so it is not run", "%d characters; a line holds %d at most", count, kLineMost);
    return;
  }
  if (!ended) {
    finding(", so it is not run", "the last line has no line end");
    return;
  }
  if (session.token_count == 0) return;
  check_command();
}

}  // namespace

int check_script(const char* dir) {
  check = Check{};
  if (dir == nullptr) {
    copy_text(check.file.data(), check.file.size(), "script.bed");
  } else {
    const std::size_t length = std::strlen(dir);
    const bool slash = length > 0 && dir[length - 1] == '/';
    if (std::snprintf(check.file.data(), check.file.size(), "%s%sscript.bed", dir,
                      slash ? "" : "/") >= static_cast<int>(check.file.size())) {
      refuse("cannot check %s: the name is too long", dir);
      return 1;
    }
    // The script's files are named relative to its directory.
    if (chdir(dir) != 0) {
      refuse("cannot check %s: %s", dir, std::strerror(errno));
      return 1;
    }
  }
  std::FILE* file = open_script_file();
  if (file == nullptr) {
    const int error = errno;
    if (error == EINVAL) {
      refuse("cannot open %s: not a regular file", check.file.data());
    } else {
      refuse("cannot open %s: %s", check.file.data(), std::strerror(error));
    }
    return 1;
  }
  std::array<char, kLineMost + 1> text{};
  int count = 0;  // characters of the line, CR bytes not counted
  char first_dropped = 0;
  long read = 0;
  int c = 0;
  for (; read < kScriptBytesMost && (c = std::fgetc(file)) != EOF; ++read) {
    if (c == '\r') continue;
    if (c == '\n') {
      ++check.number;
      check_line(text.data(), count, first_dropped, true);
      count = 0;
      first_dropped = 0;
      text.fill(0);
      continue;
    }
    if (count < kLineMost) text[static_cast<std::size_t>(count)] = static_cast<char>(c);
    if (count == kLineMost) first_dropped = static_cast<char>(c);
    if (count < INT32_MAX) ++count;
  }
  const bool error = std::ferror(file) != 0;
  std::fclose(file);
  if (error) {
    refuse("cannot read %s: %s", check.file.data(), std::strerror(errno));
    return 1;
  }
  if (count > 0) {
    ++check.number;
    check_line(text.data(), count, first_dropped, false);
  }
  if (!check.end_line) {
    // A script that runs out of lines leaves the session incomplete.
    screen_printf("%s:%ld: no e line marks the session complete, so it ends \"aborted,\"\n",
                  check.file.data(), static_cast<long>(check.number > 0 ? check.number : 1));
    ++check.findings;
  }
  return check.findings == 0 ? 0 : 1;
}
