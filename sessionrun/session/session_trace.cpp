// SPDX-License-Identifier: MIT
// The session's own entries in the line trace.
#include "sessionrun/session/session_trace.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "kits/serial/line_trace.h"
#include "sessionrun/session/line_tokens.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/text_helpers.h"

namespace {

// What each command code does, by its place in CommandCode.
constexpr std::array<const char*, 22> kCommandNames = {
    "nothing",     "pause",        "send and expect", "answer",     "expect text", "send line",
    "long pause",  "no operation", "upload",          "end text",   "login",       "write result",
    "upload text", "mail on",      "mail off",        "read forum", "end session", "stay online",
    "download",    "listing",      "end capture",     "handshake",
};

// The codes of the script's commands this file tells apart (CommandCode,
// one layer up, numbers them in the same order as kCommandNames).
constexpr int16_t kCodeNothing = 0, kCodePause = 1, kCodeExpectText = 4, kCodeSendLine = 5,
                  kCodePauseLong = 6, kCodeNoOperation = 7;

bool in_transfer = false;
// A `w` waited for a prompt that asks for a secret: the next line that
// sends something sends the answer.
bool secret_prompt_waited = false;

// Appends `text` at `used`, cut to the buffer.
void append(std::array<char, kTraceNoteSize>& to, std::size_t& used, const char* text) {
  used += copy_text(to.data() + used, to.size() - used, text);
}

// Tokens `from` to the last as the command sends them (joined by the
// blanks of the line), cut as the command cuts its texts.
void rejoined_text(int from, std::array<char, kWorkTextSize>& out) {
  std::size_t used = 0;
  if (from >= 0 && from < session.token_count) {
    const auto begin = static_cast<std::size_t>(session.tokens[static_cast<std::size_t>(from)]);
    const auto end = static_cast<std::size_t>(
        session.token_ends[static_cast<std::size_t>(session.token_count - 1)]);
    for (std::size_t i = begin; i < end && used + 1 < out.size(); ++i) {
      const char c = session.line_buffer[i];
      out[used++] = c == 0 ? ' ' : c;
    }
  }
  out[used] = 0;
}

// The first token the line's entry hides: the one after a token that asks
// for a secret, all of an `s` that answers a `w` for one; -1 for none.
int first_hidden_token(int16_t code) {
  if (code == kCodeSendLine && secret_prompt_waited) return 1;
  for (int k = 0; k + 1 < session.token_count; ++k) {
    if (line_trace_asks_secret(token_text(k)) != 0) return k + 1;
  }
  return -1;
}

// Hides what the line will send for a secret: a `w` its reply, an `s` its
// text (not the CR of "s CR"), any other line the text behind the prompt.
void hide_secret(int16_t code, int from) {
  const int last = session.token_count - 1;
  const bool reply =
      code == kCodeExpectText && last >= 2 && std::strcmp(token_text(last - 1), ",") == 0;
  if (code == kCodeSendLine && last == 1 && strcasecmp(token_text(1), "CR") == 0) return;
  std::array<char, kWorkTextSize> secret{};
  rejoined_text(reply ? last : from, secret);
  line_trace_secret(secret.data());
}

// A `w` for a secret's prompt with no reply of its own.
bool waits_for_secret_prompt(int16_t code) {
  if (code != kCodeExpectText) return false;
  const int last = session.token_count - 1;
  if (last >= 2 && std::strcmp(token_text(last - 1), ",") == 0) return false;
  for (int k = 1; k <= last; ++k) {
    if (line_trace_asks_secret(token_text(k)) != 0) return true;
  }
  return false;
}

}  // namespace

void trace_session_start(int argc, char** argv) {
  in_transfer = false;
  secret_prompt_waited = false;
  if (line_trace_active() == 0) return;
  std::array<char, kTraceNoteSize> text{};
  std::size_t used = 0;
  append(text, used, "sessionrun");
  for (int i = 1; i < argc; ++i) {
    append(text, used, " ");
    append(text, used, argv[i]);
  }
  line_trace_note("start", text.data());
}

void trace_script_line(int16_t code) {
  if (line_trace_active() == 0) return;
  const int hidden = first_hidden_token(code);
  // The secret is known to the trace before the line runs and sends it.
  if (hidden > 0 && hidden < session.token_count) hide_secret(code, hidden);
  std::array<char, kTraceNoteSize> text{};
  std::size_t used = 0;
  for (int k = 0; k < session.token_count; ++k) {
    if (k > 0) append(text, used, " ");
    append(text, used, hidden > 0 && k >= hidden ? "*" : token_text(k));
  }
  append(text, used, " -> ");
  const bool known = code >= 0 && static_cast<std::size_t>(code) < kCommandNames.size();
  append(text, used, known ? kCommandNames[static_cast<std::size_t>(code)] : "unknown");
  line_trace_note("script", text.data());
  // Lines that send nothing leave a waited prompt waiting.
  if (code != kCodeNothing && code != kCodePause && code != kCodePauseLong &&
      code != kCodeNoOperation) {
    secret_prompt_waited = waits_for_secret_prompt(code);
  }
}

void trace_statement(const char* text) { line_trace_note("result", text); }

void trace_logger(int16_t hour, int16_t minute, const char* text) {
  if (line_trace_active() == 0) return;
  char line[kTraceNoteSize];
  std::snprintf(line, sizeof line, "logger \"%d:%02d %s\"", hour, minute, text);
  line_trace_note("result", line);
}

void trace_transfer_status(const char* text) {
  if (line_trace_active() == 0) return;
  if (!in_transfer) {
    line_trace_summarise(1);
    in_transfer = true;
  }
  line_trace_note("transfer", text);
}

void trace_transfer_end(int16_t result) {
  if (line_trace_active() == 0) return;
  char text[48] = "done";
  if (result != 0) std::snprintf(text, sizeof text, "failed (%d)", result);
  line_trace_note("transfer", text);
  line_trace_summarise(0);
  in_transfer = false;
}

void trace_session_end(int exit_code) {
  if (line_trace_active() == 0) return;
  char text[32];
  std::snprintf(text, sizeof text, "exit code %d", exit_code);
  line_trace_note("end", text);
  line_trace_close();
}
