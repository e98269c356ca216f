// SPDX-License-Identifier: MIT
// The secrets of script lines: their shown form and what they send of one.
#include "sessionrun/session/script_secrets.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "kits/serial/line_secrets.h"
#include "sessionrun/session/line_tokens.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/text_helpers.h"

namespace {

// The codes of the commands this file tells apart (CommandCode, one layer
// up, numbers them so).
constexpr int16_t kCodeNothing = 0, kCodePause = 1, kCodeSendExpect = 2, kCodeAnswer = 3,
                  kCodeExpectText = 4, kCodeSendLine = 5, kCodePauseLong = 6, kCodeNoOperation = 7,
                  kCodeLogin = 10, kCodeHandshake = 21;

struct ScriptSecrets {
  // A w waited for a prompt that asks for a secret: the next line that
  // sends something sends the answer.
  bool prompt_waited = false;
};

ScriptSecrets secrets;

struct Word {
  std::size_t begin = 0, end = 0;
};

// The words of a line (split at blanks, as the tokeniser splits it).
struct Words {
  std::array<Word, kMaxTokens> at{};
  int count = 0;
};

Words split(const char* text) {
  Words w;
  std::size_t i = 0;
  while (text[i] != 0 && w.count < kMaxTokens) {
    while (text[i] == ' ') ++i;
    if (text[i] == 0) break;
    Word& word = w.at[static_cast<std::size_t>(w.count++)];
    word.begin = i;
    while (text[i] != 0 && text[i] != ' ') ++i;
    word.end = i;
  }
  return w;
}

bool word_is(const char* text, const Word& w, const char* what, bool any_case) {
  const std::size_t n = std::strlen(what);
  if (w.end - w.begin != n) return false;
  return any_case ? strncasecmp(text + w.begin, what, n) == 0
                  : std::strncmp(text + w.begin, what, n) == 0;
}

// Where a line's answer begins (its length when it has none), by its
// command letter, read as the command language reads it: after a
// condition digit 1 to 4, else first.
std::size_t answer_start(const char* text) {
  const std::size_t length = std::strlen(text);
  const Words w = split(text);
  if (w.count < 2) return length;
  const char* command = text + w.at[0].begin;
  const char letter = command[0] >= '1' && command[0] <= '4' ? command[1] : command[0];
  const int last = w.count - 1;
  switch (letter) {
    case 'a': return w.count > 2 ? w.at[2].begin : length;
    case 's': return word_is(text, w.at[1], "CR", true) ? length : w.at[1].begin;
    case 'w':
      return w.count > 2 && word_is(text, w.at[static_cast<std::size_t>(last - 1)], ",", false)
                 ? w.at[static_cast<std::size_t>(last)].begin
                 : length;
    default: return length;
  }
}

// The current line's tokens as they stand in it, blanks and all.
struct LineText {
  std::array<char, kLineBufferSize> text{};
  std::size_t length = 0;
};

LineText line_text() {
  LineText t;
  if (session.token_count <= 0) return t;
  const auto begin = static_cast<std::size_t>(session.tokens[0]);
  const auto end = static_cast<std::size_t>(
      session.token_ends[static_cast<std::size_t>(session.token_count - 1)]);
  for (std::size_t i = begin; i < end && t.length + 1 < t.text.size(); ++i) {
    const char c = session.line_buffer[i];
    t.text[t.length++] = c == 0 ? ' ' : c;
  }
  t.text[t.length] = 0;
  return t;
}

std::size_t token_at(int k) {
  return static_cast<std::size_t>(session.tokens[static_cast<std::size_t>(k)] - session.tokens[0]);
}
std::size_t token_end(int k) {
  return static_cast<std::size_t>(session.token_ends[static_cast<std::size_t>(k)] -
                                  session.tokens[0]);
}

// What the line sends of its text, as [begin, end) in line_text; empty
// for a line that sends none of it.
Word sent_part(int16_t code) {
  const int last = session.token_count - 1;
  const std::size_t all = last >= 0 ? token_end(last) : 0;
  switch (code) {
    case kCodeSendExpect:
    case kCodeHandshake:
      if (last >= 1) return {token_at(1), token_end(1)};
      break;
    case kCodeAnswer:
      if (last >= 2) return {token_at(2), all};
      break;
    case kCodeSendLine:
      if (last >= 1 && strcasecmp(token_text(1), "CR") != 0) return {token_at(1), all};
      break;
    case kCodeExpectText:
      if (last >= 2 && std::strcmp(token_text(last - 1), ",") == 0) {
        return {token_at(last), all};
      }
      break;
    case kCodeLogin:
      if (last >= 1 && std::strcmp(token_text(1), "TTY") != 0 &&
          std::strcmp(token_text(1), "realtime") != 0) {
        return {token_at(1), all};
      }
      break;
    default: break;
  }
  return {};
}

// A w for a prompt that asks for a secret, with no reply of its own.
bool waits_for_secret_prompt(int16_t code) {
  if (code != kCodeExpectText) return false;
  const int last = session.token_count - 1;
  if (last >= 2 && std::strcmp(token_text(last - 1), ",") == 0) return false;
  for (int k = 1; k <= last; ++k) {
    if (secret_asked(token_text(k)) != 0) return true;
  }
  return false;
}

}  // namespace

void script_secrets_reset() {
  secrets = ScriptSecrets{};
  secrets_reset();
}

void script_line_shown(const char* text, char* out, std::size_t size) {
  secret_shown(text, answer_start(text), out, size);
}

void script_line_secrets(int16_t code) {
  const LineText t = line_text();
  Word sent = sent_part(code);
  if (!(code == kCodeSendLine && secrets.prompt_waited)) {
    sent.begin = std::max(sent.begin, secret_start(t.text.data(), t.length));
  }
  while (sent.begin < sent.end && t.text[sent.begin] == ' ') ++sent.begin;
  if (sent.begin < sent.end) {
    secret_add(
        {reinterpret_cast<const uint8_t*>(t.text.data()) + sent.begin, sent.end - sent.begin});
  }
  // Lines that send nothing leave a waited prompt waiting.
  if (code != kCodeNothing && code != kCodePause && code != kCodePauseLong &&
      code != kCodeNoOperation) {
    secrets.prompt_waited = waits_for_secret_prompt(code);
  }
}
