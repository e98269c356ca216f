// Writes script.res: one statement of the front end's language per line,
// each ending in CR LF. A failed write is not noticed.
#include "sessionrun/core/result_script.h"

#include <cstdio>

#include "kits/console/console_kit.h"
#include "sessionrun/core/session_state.h"
#include "sessionrun/core/session_trace.h"

void write_statement(const char* text) {
  if (session.result_file == nullptr) return;
  // The text goes out as it stands: a percent sign in it is only a character.
  std::fputs(text, session.result_file);
  std::fputs("\r\n", session.result_file);
  trace_statement(text);
}

void write_logger(const char* text) {
  if (session.result_file == nullptr) return;
  int16_t hour = 0;
  int16_t minute = 0;
  clock_local_time(hour, minute);
  // A 12-hour clock without AM or PM: 0:05 is 12:05, 13:07 is 1:07.
  if (hour > 12) {
    hour = static_cast<int16_t>(hour - 12);
  } else if (hour == 0) {
    hour = 12;
  }
  std::fprintf(session.result_file, "logger \"%d:%02d %s\"\r\n", hour, minute, text);
  trace_logger(hour, minute, text);
}

void write_feedback() {
  write_statement(session.completed == 1 ? "put \"OK,\" into feedback"
                                         : "put \"aborted,\" into feedback");
}
