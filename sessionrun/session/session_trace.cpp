// SPDX-License-Identifier: MIT
// The session's own entries in the line trace.
#include "sessionrun/session/session_trace.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "kits/console/console_kit.h"
#include "kits/serial/line_secrets.h"
#include "kits/serial/line_trace.h"
#include "sessionrun/session/line_tokens.h"
#include "sessionrun/session/script_secrets.h"
#include "sessionrun/session/session_report.h"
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

// What the session's entries keep between calls, started afresh with each
// session's trace.
struct SessionTrace {
  bool in_transfer = false;  // a transfer's status lines are being traced (the line summarised)
};

SessionTrace traced;

// Appends `text` at `used`, cut to the buffer.
void append(std::array<char, kTraceNoteSize>& to, std::size_t& used, const char* text) {
  used += copy_text(to.data() + used, to.size() - used, text);
}

}  // namespace

void trace_session_start(int argc, char** argv) {
  traced = SessionTrace{};
  if (line_trace_active() == 0) return;
  // When, so that the sessions of a trace file appended to can be told
  // apart: the local date and time and the zone's offset.
  LocalDateTime now;
  clock_local_date_time(now);
  const int zone = now.zone_minutes < 0 ? -now.zone_minutes : now.zone_minutes;
  std::array<char, kTraceNoteSize> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02d-%02d %02d:%02d:%02d %c%02d%02d ", now.year,
                now.month, now.day, now.hour, now.minute, now.second,
                now.zone_minutes < 0 ? '-' : '+', zone / 60, zone % 60);
  std::size_t used = std::strlen(text.data());
  append(text, used, "sessionrun");
  for (int i = 1; i < argc; ++i) {
    append(text, used, " ");
    append(text, used, argv[i]);
  }
  line_trace_note("start", text.data());
}

void trace_script_line(int16_t code) {
  // The secret is known before the line runs and sends it.
  script_line_secrets(code);
  if (line_trace_active() == 0) return;
  std::array<char, kTraceNoteSize> words{};
  std::size_t used = 0;
  for (int k = 0; k < session.token_count; ++k) {
    if (k > 0) append(words, used, " ");
    append(words, used, token_text(k));
  }
  std::array<char, kTraceNoteSize> text{};
  report_quote_run_line(words.data(), text.data(), text.size());
  used = std::strlen(text.data());
  append(text, used, " -> ");
  const bool known = code >= 0 && static_cast<std::size_t>(code) < kCommandNames.size();
  append(text, used, known ? kCommandNames[static_cast<std::size_t>(code)] : "unknown");
  line_trace_note("script", text.data());
}

void trace_statement(const char* text) {
  if (line_trace_active() == 0) return;
  char shown[kTraceNoteSize];
  secret_shown(text, kHideByWords, shown, sizeof shown);
  line_trace_note("result", shown);
}

void trace_logger(int16_t hour, int16_t minute, const char* text) {
  if (line_trace_active() == 0) return;
  char shown[kTraceNoteSize - 32];  // room for the frame and the stamp
  secret_shown(text, kHideByWords, shown, sizeof shown);
  char line[kTraceNoteSize];
  std::snprintf(line, sizeof line, "logger \"%d:%02d %s\"", hour, minute, shown);
  line_trace_note("result", line);
}

// The trace engine watches the line whether or not a trace is open (its
// echo decisions mask the captures), so it is told of every transfer.
void trace_transfer_status(const char* text) {
  if (!traced.in_transfer) {
    line_trace_summarise(1);
    traced.in_transfer = true;
  }
  if (line_trace_active() == 0) return;
  line_trace_note("transfer", text);
}

void trace_transfer_end(int16_t result, const char* why) {
  if (line_trace_active() != 0) {
    char text[kTraceNoteSize] = "done";
    if (result != 0) {
      std::snprintf(text, sizeof text, "failed (%d): %.160s", result, why != nullptr ? why : "");
    }
    line_trace_note("transfer", text);
  }
  line_trace_summarise(0);
  traced.in_transfer = false;
}

void trace_session_end(int exit_code) {
  if (line_trace_active() == 0) return;
  char text[32];
  std::snprintf(text, sizeof text, "exit code %d", exit_code);
  line_trace_note("end", text);
  line_trace_close();
}
