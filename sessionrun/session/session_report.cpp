// SPDX-License-Identifier: MIT
// The session's report to a person: which script line failed and why.
#include "sessionrun/session/session_report.h"

#include <signal.h>
#include <strings.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kits/console/console_kit.h"
#include "kits/console/tick_time.h"
#include "kits/serial/line_secrets.h"
#include "kits/serial/line_trace.h"
#include "sessionrun/session/script_secrets.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/text_helpers.h"

namespace {

// Collects why a script line went wrong while it runs and turns that into one line for a person
// afterwards. report_reset clears the record when a session starts and report_script_line starts
// it anew for each line; the wait, stop and failure functions then store their texts in it.
// report_line_done, run after the command, chooses among them, and report_script_done speaks for
// an aborted session that has had no report yet. The lines for standard error leave through
// report_say, which masks known secrets last.
constexpr std::size_t kLineCopySize = 80;  // a script line: 79 characters
constexpr std::size_t kReasonSize = 200;

struct Report {
  int32_t number = 0;                       // 0: no line has run yet
  // Kept unquoted: hiding is done when the line is reported, with the secrets known by then.
  std::array<char, kLineCopySize> line{};   // the line as written
  std::array<char, kReasonSize> stop{};     // what stopped the session
  std::array<char, kReasonSize> gave_up{};  // the line's last wait that gave up
  std::array<char, kReasonSize> logged{};   // the failure statement it wrote
  bool told = false;                        // the line's report is out
  // Outlives the line: report_script_line leaves it set, so a stop once told is not told again by
  // a later line or at the script's end. Only report_reset clears it.
  bool told_abort = false;                  // a report of the stop is out
};

Report report;

// Printable ASCII stays, anything else (a TAB, a byte from the line) is
// shown as "?": the report is one plain line.
void copy_plain(char* out, std::size_t size, const char* text) {
  std::size_t n = 0;
  // The test n + 1 < size keeps one byte for the terminator. With size 0 the loop does not run and
  // nothing is written.
  for (; text[n] != 0 && n + 1 < size; ++n) {
    const unsigned char c = static_cast<unsigned char>(text[n]);
    out[n] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  if (size > 0) out[n] = 0;
}

// Tenths of ticks to whole seconds, rounded: 18.2 ticks a second.
long tick_seconds(uint32_t ticks) { return static_cast<long>((uint64_t{ticks} * 10 + 91) / 182); }

void say_line(const char* before, const char* reason) {
  char quoted[kLineCopySize + 8];
  report_quote_run_line(report.line.data(), quoted, sizeof quoted);
  char text[kReportSize];
  // A report longer than a line is cut; the result is looked at so the
  // compiler takes the cut as meant.
  if (std::snprintf(text, sizeof text, "%sscript line %ld \"%s\": %s", before,
                    static_cast<long>(report.number), quoted, reason) < 0) {
    text[0] = 0;
  }
  report_say(text);
}

}  // namespace

void report_reset() { report = Report{}; }

void report_script_line(int32_t number, const char* text) {
  report.number = number;
  copy_text(report.line.data(), report.line.size(), text);
  report.stop[0] = 0;
  report.gave_up[0] = 0;
  report.logged[0] = 0;
  report.told = false;
}

void report_quote_line(const char* text, char* out, std::size_t size) {
  if (size == 0) return;
  char plain[kLineCopySize];
  // Bytes are made plain before secrets are hidden, so the search for words that ask for one sees
  // the text as it will be shown, already cut to 79 characters.
  copy_plain(plain, sizeof plain, text);
  secret_shown(plain, kHideByWords, out, size);
}

void report_quote_text(const char* text, char* out, std::size_t size) {
  if (size == 0) return;
  char plain[kReportSize];
  copy_plain(plain, sizeof plain, text);
  secret_shown(plain, kHideByWords, out, size);
}

void report_quote_run_line(const char* text, char* out, std::size_t size) {
  if (size == 0) return;
  char plain[kLineCopySize];
  copy_plain(plain, sizeof plain, text);
  script_line_shown(plain, out, size);
}

void report_say(const char* text) {
  // Whoever names a known secret, a person does not read it.
  char said[kReportSize];
  // Masking changes the text in place, so it works on a copy, and both outputs below get the
  // masked copy.
  copy_text(said, sizeof said, text);
  secrets_mask(said);
  std::fprintf(stderr, "sessionrun: %s\n", said);
  line_trace_note("report", said);
}

// Leaves the record alone: the skipped line's number and text come in as arguments, and reasons
// kept for the current line stay.
void report_line_not_run(int32_t number, const char* text) {
  char quoted[kLineCopySize + 8];
  report_quote_run_line(text, quoted, sizeof quoted);
  char line[kReportSize];
  std::snprintf(line, sizeof line,
                "script line %ld \"%s...\": longer than 79 characters, not run; the session goes "
                "on with the next line",
                static_cast<long>(number), quoted);
  report_say(line);
}

void report_unknown_letter(char letter) {
  if (report.told) return;
  // Marks the line as reported, so report_line_done adds a second report only if the session was
  // stopped.
  report.told = true;
  char shown[8];
  if (letter > 0x20 && letter < 0x7F) {
    std::snprintf(shown, sizeof shown, "%c", letter);
  } else {
    // A space or a control byte would not be visible in the report, so it is given in hex: a TAB
    // reads 0x09. The cast keeps a byte such as 0xE9 from being sign-extended to 0xFFFFFFE9 where
    // char is signed.
    std::snprintf(shown, sizeof shown, "0x%02X", static_cast<unsigned char>(letter));
  }
  char reason[64];
  std::snprintf(reason, sizeof reason, "unknown command letter %s, skipped", shown);
  say_line("", reason);
}

void report_wait_gave_up(const char* awaited, int32_t passes, uint32_t ticks) {
  char what[kLineCopySize + 2] = "";
  if (awaited != nullptr) report_quote_text(awaited, what, sizeof what);
  char text[kReasonSize];
  const long t = report_tenths(ticks);
  if (awaited != nullptr) {
    std::snprintf(text, sizeof text, "\"%s\" gave up after %ld passes (%ld.%ld s)", what,
                  static_cast<long>(passes), t / 10, t % 10);
  } else {
    std::snprintf(text, sizeof text, "for a line gave up after %ld passes (%ld.%ld s)",
                  static_cast<long>(passes), t / 10, t % 10);
  }
  line_trace_note("wait", text);
  // A later wait overwrites this text, so the last one to give up is the line's reason, unlike the
  // stop reason, where the first holds. The trace above has tenths of a second, the reason whole
  // seconds.
  if (awaited != nullptr) {
    std::snprintf(report.gave_up.data(), report.gave_up.size(), "no \"%s\" in %ld passes (%ld s)",
                  what, static_cast<long>(passes), tick_seconds(ticks));
  } else {
    std::snprintf(report.gave_up.data(), report.gave_up.size(), "no line in %ld passes (%ld s)",
                  static_cast<long>(passes), tick_seconds(ticks));
  }
}

void report_wait_bound(const char* awaited, int32_t lines, uint32_t ticks) {
  char what[kLineCopySize + 2] = "";
  report_quote_text(awaited != nullptr ? awaited : "", what, sizeof what);
  char text[kReasonSize];
  std::snprintf(text, sizeof text, "\"%s\" gave up after %ld lines without it", what,
                static_cast<long>(lines));
  line_trace_note("wait", text);
  std::snprintf(report.gave_up.data(), report.gave_up.size(),
                "no \"%s\" in %ld lines (%ld s): the service kept sending, and a wait reads "
                "that many at most",
                what, static_cast<long>(lines), tick_seconds(ticks));
}

void report_stop_reason(const char* format, ...) {
  // The first cause is kept because later ones often follow from it. The slot opens again when
  // report_script_line clears it for the next line.
  if (report.stop[0] != 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(report.stop.data(), report.stop.size(), format, args);
  va_end(args);
}

void report_failure_logged(const char* statement) {
  // Before the first script line there is no line to blame, so the statement is dropped; after
  // that the line's first statement is kept.
  if (report.logged[0] != 0 || report.number == 0) return;
  std::array<char, kReasonSize> plain{};
  copy_plain(plain.data(), plain.size(), statement);
  // At most 160 characters of the statement, plus 20 for the words around it, fit the 200-byte
  // reason with its terminator, so the file name at the end is not cut off.
  std::snprintf(report.logged.data(), report.logged.size(), "wrote %.160s to script.res",
                plain.data());
}

void report_line_done() {
  if (report.told_abort || report.number == 0) return;
  // An abort after the session was marked complete does not count as a stop, so such a line is
  // reported only if it wrote a failure statement.
  const bool stopped = session.abort == 1 && session.completed == 0;
  const bool failed = report.logged[0] != 0;
  if (!stopped && !failed) return;
  // A stop is told even when the line already had a report, as after an unknown letter; a mere
  // failure is not.
  if (report.told && !stopped) return;
  // The most direct cause wins: a stated stop reason, then the last wait that gave up, then the
  // statement written. A line that gave up a wait but neither stopped nor failed has returned
  // above, so its wait stays in the trace only.
  const char* reason = report.stop[0] != 0      ? report.stop.data()
                       : report.gave_up[0] != 0 ? report.gave_up.data()
                       : failed                 ? report.logged.data()
                                                : "the session was stopped";
  say_line("", reason);
  report.told = true;
  report.logged[0] = 0;
  if (stopped) report.told_abort = true;
}

void report_script_done() {
  // Silent when a line has already told the stop or the session completed. What is left is an
  // abort between lines or a script that ran out without completing.
  if (report.told_abort || session.completed == 1) return;
  report.told_abort = true;
  if (session.abort == 1) {
    const char* reason = report.stop[0] != 0 ? report.stop.data() : "the session was stopped";
    if (report.number == 0) {
      char text[kReportSize];
      std::snprintf(text, sizeof text, "before the first script line: %s", reason);
      report_say(text);
    } else {
      say_line("after ", reason);
    }
    return;
  }
  if (report.number == 0) {
    report_say("script.bed holds no command line to run; the session counts as aborted");
    return;
  }
  say_line("the script ends after ",
           "no e line marked the session complete, so it counts as aborted");
}

const char* report_signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a stop signal";
  }
}

int32_t report_line_quoted(char* out, std::size_t size) {
  report_quote_run_line(report.line.data(), out, size);
  return report.number;
}

long report_tenths(uint32_t ticks) {
  // Half of a tenth, 50,000,000 ns, is added so the division rounds: 1,250,000,000 ns gives 13,
  // which callers print as 1.3 by splitting it with / 10 and % 10.
  return static_cast<long>((tick_start_ns(ticks) + 50'000'000) / 100'000'000);
}
