// The session's own entries in the line trace.
#include "sessionrun/session/session_trace.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "kits/serial/line_trace.h"
#include "sessionrun/session/line_tokens.h"
#include "sessionrun/session/text_helpers.h"
#include "sessionrun/session/session_state.h"

namespace {

// What each command code does, by its place in CommandCode.
constexpr std::array<const char*, 22> kCommandNames = {
    "nothing",       "pause",       "send and expect", "answer",       "expect text",
    "send line",     "long pause",  "no operation",    "upload",       "end text",
    "login",         "write result", "upload text",    "mail on",      "mail off",
    "read forum",    "end session", "stay online",     "download",     "listing",
    "end capture",   "handshake",
};

bool in_transfer = false;

// Appends `text` at `used`, cut to the buffer.
void append(std::array<char, kTraceNoteSize>& to, std::size_t& used, const char* text) {
  used += copy_text(to.data() + used, to.size() - used, text);
}

bool names_password(const char* token) {
  for (const char* p = token; *p != 0; ++p) {
    if (strncasecmp(p, "password", 8) == 0) return true;
  }
  return false;
}

}  // namespace

void trace_session_start(int argc, char** argv) {
  in_transfer = false;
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
  std::array<char, kTraceNoteSize> text{};
  std::size_t used = 0;
  bool hide = false;
  for (int k = 0; k < session.token_count; ++k) {
    if (k > 0) append(text, used, " ");
    append(text, used, hide ? "*" : token_text(k));
    if (names_password(token_text(k))) hide = true;
  }
  append(text, used, " -> ");
  const bool known = code >= 0 && static_cast<std::size_t>(code) < kCommandNames.size();
  append(text, used, known ? kCommandNames[static_cast<std::size_t>(code)] : "unknown");
  line_trace_note("script", text.data());
  if (hide) line_trace_hide_next_tx_line();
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
