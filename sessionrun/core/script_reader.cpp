// Reads script.bed one command line at a time and splits lines in place.
#include "sessionrun/core/script_reader.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kits/console/check.h"
#include "kits/console/console_kit.h"
#include "sessionrun/core/session_state.h"
#include "sessionrun/dialogue/receive_engine.h"

namespace {

constexpr int kScriptLineSize = 80;             // 79 characters and a terminator
constexpr int kReadLimit = 1000;                // bytes per call before giving up
constexpr int kLineLast = kLineBufferSize - 1;  // always a zero byte

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The script line being read. It survives the end of a call, so that a line
// the byte limit interrupts is finished by the next call: a comment stays a
// comment and a command line is never split.
struct ScriptReader {
  std::array<char, kScriptLineSize> text{};  // its first 79 characters
  int count = 0;             // characters kept in text, CR bytes not counted
  bool too_long = false;     // it has 80 characters or more
  char first_dropped = 0;    // its 80th character, when too long
  int32_t line_number = 1;   // its number in script.bed, from 1
};

ScriptReader reader;

void start_next_line() {
  reader.count = 0;
  reader.too_long = false;
  reader.first_dropped = 0;
  if (reader.line_number < INT32_MAX) ++reader.line_number;
}

// Whether the first token of the tokenised line is "rem". For a line too
// long to keep whole, a first token running to the end of the kept text
// may go on beyond it.
bool is_comment() {
  if (strcasecmp(token_text(0), "rem") != 0) return false;
  if (!reader.too_long || reader.first_dropped == ' ') return true;
  return session.token_ends[0] < reader.count;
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

}  // namespace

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
      if (!is_comment()) {
        if (!reader.too_long) {
          start_next_line();
          return 0;
        }
        screen_printf("\nScript line %ld is longer than 79 characters: not run\n",
                      static_cast<long>(reader.line_number));
      }
    }
    start_next_line();
  }
  // A run of comments and short lines, or a long line, too long to finish
  // in one call reads as an empty line; the next call goes on where this
  // one stopped, with the line in progress.
  clear_line_buffer();
  session.token_count = 0;
  return 0;
}

void clear_line_buffer() { std::memset(session.line_buffer.data(), 0, kLineBufferSize - 1); }

void tokenise_line() {
  char* const buf = session.line_buffer.data();
  buf[kLineLast] = 0;  // the scan below never runs past the buffer
  session.token_count = 0;
  int i = 0;
  for (;;) {
    while (buf[i] == ' ') ++i;
    if (buf[i] == 0) break;
    if (session.token_count == kMaxTokens) {
      // Tokens beyond the table are dropped with the rest of the text.
      std::memset(buf + i, 0, static_cast<std::size_t>(kLineBufferSize - i));
      return;
    }
    const int k = session.token_count;
    session.tokens[static_cast<std::size_t>(k)] = static_cast<int16_t>(i);
    for (;;) {
      const char c = buf[i];
      if (c == ' ') {
        buf[i] = 0;
        session.token_ends[static_cast<std::size_t>(k)] = static_cast<int16_t>(i);
        ++session.token_count;
        ++i;
        break;
      }
      if (c == '\r' || c == '\n' || c == 0) {
        buf[i] = 0;
        session.token_ends[static_cast<std::size_t>(k)] = static_cast<int16_t>(i);
        ++session.token_count;
        return;
      }
      ++i;
    }
  }
  // The line ended in blanks, or holds no token.
  if (session.token_count > 0) {
    const int end = session.token_ends[static_cast<std::size_t>(session.token_count - 1)];
    std::memset(buf + end, 0, static_cast<std::size_t>(kLineBufferSize - end));
  }
}

void tokenise_text(const char* text) {
  clear_line_buffer();
  copy_text(session.line_buffer.data(), session.line_buffer.size(), text);
  tokenise_line();
}

void trim_command_token() {
  char* const buf = session.line_buffer.data();
  int n = static_cast<int>(strnlen(buf, kLineBufferSize));
  while (n > 0 && is_white(buf[n - 1])) buf[--n] = 0;
}

void rejoin_tokens() {
  SR_CHECK(session.token_count >= 0 && session.token_count <= kMaxTokens);
  for (int k = 0; k + 1 < session.token_count; ++k) {
    const int end = session.token_ends[static_cast<std::size_t>(k)];
    SR_CHECK(end >= 0 && end < kLineBufferSize);
    session.line_buffer[static_cast<std::size_t>(end)] = ' ';
  }
}

const char* token_text(int k) {
  SR_CHECK(session.token_count >= 0 && session.token_count <= kMaxTokens);
  if (k < 0 || k >= session.token_count) return "";
  return session.line_buffer.data() + session.tokens[static_cast<std::size_t>(k)];
}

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
