// SPDX-License-Identifier: MIT
// Reads script.bed one command line at a time and splits lines in place.
#include "sessionrun/script/script_reader.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kits/console/console_kit.h"
#include "kits/support/check.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/session/session_report.h"
#include "sessionrun/session/session_state.h"

namespace {

constexpr int kScriptLineSize = 80;  // 79 characters and a terminator
constexpr int kReadLimit = 1000;     // bytes per call before giving up

// The script line being read. It survives the end of a call, so that a line
// the byte limit interrupts is finished by the next call: a comment stays a
// comment and a command line is never split.
struct ScriptReader {
  std::array<char, kScriptLineSize> text{};  // its first 79 characters
  int count = 0;                             // characters kept in text, CR bytes not counted
  bool too_long = false;                     // it has 80 characters or more
  char first_dropped = 0;                    // its 80th character, when too long
  int32_t line_number = 1;                   // its number in script.bed, from 1
  int32_t handed_number = 0;                 // the number of the line last handed over
  bool handed_empty = false;                 // that was the empty line of the byte limit
};

ScriptReader reader;

void start_next_line() {
  reader.count = 0;
  reader.too_long = false;
  reader.first_dropped = 0;
  if (reader.line_number < INT32_MAX) ++reader.line_number;
}

}  // namespace

bool is_comment_line(int kept, bool too_long, char first_dropped) {
  if (strcasecmp(token_text(0), "rem") != 0) return false;
  if (!too_long || first_dropped == ' ') return true;
  return session.token_ends[0] < kept;
}

// Only a regular file is a script: a FIFO would block the open before
// anything is shown, and a device never ends.
std::FILE* open_script_file() {
  const int fd = open("script.bed", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::FILE* file = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    file = fdopen(fd, "rb");
  } else {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;  // for the refusal line
  }
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

int16_t open_session_files() {
  reader = ScriptReader{};
  session.result_file = std::fopen("script.res", "wb");
  if (session.result_file == nullptr) {
    const int error = errno;  // the caller names the reason
    screen_write("CAN NOT OPEN RESULT FILE!\n");
    errno = error;
    return 1;
  }
  session.script_file = open_script_file();
  if (session.script_file == nullptr) {
    const int error = errno;
    screen_write("CAN NOT OPEN SCRIPT FILE!\n");
    errno = error;
    return 1;
  }
  if (open_session_log() != 0) return 1;
  return 0;
}

// A line of 80 characters or more (CR bytes not counted) is never run, not
// even cut to its first 79: a cut file name, number or dial string would be
// another one. The screen names it and reading goes on with the next line.
int16_t read_script_line() {
  for (int n = 0; n < kReadLimit; ++n) {
    clear_line_buffer();
    if (session.script_file == nullptr) return 1;
    const int c = std::fgetc(session.script_file);
    if (c == EOF) return 1;
    if (c == '\r') continue;
    if (c != '\n') {
      if (reader.count < kScriptLineSize - 1) {
        reader.text[static_cast<std::size_t>(reader.count++)] = static_cast<char>(c);
      } else if (!reader.too_long) {
        reader.too_long = true;
        reader.first_dropped = static_cast<char>(c);
      }
      continue;
    }
    if (reader.count > 2) {
      reader.text[static_cast<std::size_t>(reader.count)] = 0;
      std::memcpy(session.line_buffer.data(), reader.text.data(),
                  static_cast<std::size_t>(reader.count) + 1);
      tokenise_line();
      trim_command_token();
      if (!is_comment_line(reader.count, reader.too_long, reader.first_dropped)) {
        if (!reader.too_long) {
          reader.handed_number = reader.line_number;
          reader.handed_empty = false;
          start_next_line();
          return 0;
        }
        screen_printf("\nScript line %ld is longer than 79 characters: not run\n",
                      static_cast<long>(reader.line_number));
        report_line_not_run(reader.line_number, reader.text.data());
      }
    }
    start_next_line();
  }
  // A run of comments and short lines, or a long line, too long to finish
  // in one call reads as an empty line; the next call goes on where this
  // one stopped, with the line in progress.
  clear_line_buffer();
  session.token_count = 0;
  reader.handed_number = reader.line_number;
  reader.handed_empty = true;
  return 0;
}

int32_t script_line_number() { return reader.handed_number; }

const char* script_line_text() { return reader.handed_empty ? "" : reader.text.data(); }
