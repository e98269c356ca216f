// SPDX-License-Identifier: MIT
// The in-place tokeniser of session.line_buffer: a script line or a received
// line is split into tokens where it lies.
#include "sessionrun/session/line_tokens.h"

#include <cstring>

#include "kits/support/check.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/text_helpers.h"

namespace {

constexpr int kLineLast = kLineBufferSize - 1;  // always a zero byte

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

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

char* token_text(int k) {
  SR_CHECK(session.token_count >= 0 && session.token_count <= kMaxTokens);
  if (k < 0 || k >= session.token_count) {
    // The buffer's last byte, which no text ever reaches: an empty text that
    // an in-place test leaves as it is.
    SR_CHECK(session.line_buffer[kLineLast] == 0);
    return session.line_buffer.data() + kLineLast;
  }
  return session.line_buffer.data() + session.tokens[static_cast<std::size_t>(k)];
}
