// SPDX-License-Identifier: MIT
// The margins of the session's waits.
#include "sessionrun/session/wait_margins.h"

#include <array>
#include <cstdio>

#include "kits/serial/line_trace.h"
#include "sessionrun/session/session_report.h"
#include "sessionrun/session/session_state.h"

namespace {

// Measures what share of its allowed passes each answered wait used, so that waits which nearly
// timed out can be found. margin_note traces a wait and files it in the static margins: the
// tightest few in a ranked list, those over three quarters in order of arrival.
// margins_session_end then reads both lists, the close ones for standard error and the ranked ones
// for the trace. margins_reset has to come before a session's first wait, or the previous
// session's entries stay in the lists and counts.
constexpr std::size_t kQuotedSize = 88;  // a script line as the report quotes it
constexpr std::size_t kAwaitedSize = 48;

// Holds its own copies of the texts, since the report's current line is replaced when the next
// script line starts.
struct Margin {
  int32_t line = 0;  // the script line, from 1
  std::array<char, kQuotedSize> quoted{};
  std::array<char, kAwaitedSize> awaited{};  // empty: a wait for a line
  int32_t used = 0;
  int32_t allowed = 0;
};

struct Margins {
  std::array<Margin, kTightestWaits> tightest{};  // the tightest first
  std::size_t tightest_count = 0;
  std::array<Margin, kCloseWaits> close{};  // over three quarters, in order
  std::size_t close_count = 0;
  long close_more = 0;
  long answered = 0;
};

Margins margins;

// Whether `a` used a larger share of its passes than `b`.
bool tighter(const Margin& a, const Margin& b) {
  // Compares used/allowed by cross-multiplying, which loses nothing to rounding: 30 of 40 against
  // 50 of 100 is 3000 > 2000, so the first is tighter. The products are 64-bit because two 32-bit
  // counts can overflow 32 bits.
  return int64_t{a.used} * b.allowed > int64_t{b.used} * a.allowed;
}

// More than three quarters of the allowance.
bool close_call(const Margin& m) { return int64_t{m.used} * 4 > int64_t{m.allowed} * 3; }

// What a wait waited for, as its trace entry names it: "X" or "for a line".
void what_waited(const Margin& m, char* out, std::size_t room) {
  if (m.awaited[0] != 0) {
    std::snprintf(out, room, "\"%s\"", m.awaited.data());
  } else {
    std::snprintf(out, room, "for a line");
  }
}

void keep_tightest(const Margin& m) {
  auto& t = margins.tightest;
  std::size_t at = margins.tightest_count;
  while (at > 0 && tighter(m, t[at - 1])) --at;  // an equal one keeps its earlier place
  // The list is full and the wait is no tighter than its last entry, so it is dropped.
  if (at >= t.size()) return;
  const std::size_t last =
      margins.tightest_count < t.size() ? margins.tightest_count : t.size() - 1;
  // Shifts from the end so no entry is overwritten before it has moved. With five kept and a new
  // one ranking second, at is 1 and last is 4: entries 1 to 3 move to 2 to 4 and the old last one
  // falls out.
  for (std::size_t i = last; i > at; --i) t[i] = t[i - 1];
  t[at] = m;
  if (margins.tightest_count < t.size()) ++margins.tightest_count;
}

}  // namespace

void margins_reset() { margins = Margins{}; }

void margin_note(const char* awaited, int32_t used, int32_t allowed, uint32_t ticks) {
  Margin m;
  m.line = report_line_quoted(m.quoted.data(), m.quoted.size());
  if (awaited != nullptr) report_quote_text(awaited, m.awaited.data(), m.awaited.size());
  m.used = used;
  m.allowed = allowed;
  ++margins.answered;
  char what[kAwaitedSize + 16];
  what_waited(m, what, sizeof what);
  char text[kTraceNoteSize];
  const long t = report_tenths(ticks);
  std::snprintf(text, sizeof text, "%s answered after %ld of %ld passes (%ld.%ld s)", what,
                static_cast<long>(used), static_cast<long>(allowed), t / 10, t % 10);
  line_trace_note("wait", text);
  keep_tightest(m);
  // Exactly three quarters is not close: 75 of 100 compares 300 > 300 and returns, 76 of 100
  // compares 304 > 300 and is kept.
  if (!close_call(m)) return;
  if (margins.close_count < margins.close.size()) {
    margins.close[margins.close_count++] = m;
  } else {
    ++margins.close_more;
  }
}

void margins_session_end() {
  char text[kReportSize];
  if (session.completed == 1) {
    for (std::size_t i = 0; i < margins.close_count; ++i) {
      const Margin& m = margins.close[i];
      std::snprintf(text, sizeof text,
                    "script line %ld \"%s\": answered after %ld of %ld passes; a slower service "
                    "will time it out",
                    static_cast<long>(m.line), m.quoted.data(), static_cast<long>(m.used),
                    static_cast<long>(m.allowed));
      report_say(text);
    }
    if (margins.close_more > 0) {
      std::snprintf(text, sizeof text,
                    "%ld more waits used over three quarters of their passes (see --trace)",
                    margins.close_more);
      report_say(text);
    }
  }
  // The summary needs an open trace, so this has to run before trace_session_end closes it.
  if (line_trace_active() == 0) return;
  if (margins.answered == 0) {
    line_trace_note("margins", "no wait was answered");
    return;
  }
  std::snprintf(text, sizeof text, "%ld waits answered; the tightest %zu:", margins.answered,
                margins.tightest_count);
  line_trace_note("margins", text);
  for (std::size_t i = 0; i < margins.tightest_count; ++i) {
    const Margin& m = margins.tightest[i];
    char what[kAwaitedSize + 16];
    what_waited(m, what, sizeof what);
    std::snprintf(text, sizeof text, "script line %ld \"%s\": wait %s, %ld of %ld passes",
                  static_cast<long>(m.line), m.quoted.data(), what, static_cast<long>(m.used),
                  static_cast<long>(m.allowed));
    line_trace_note("margin", text);
  }
}
