// SPDX-License-Identifier: MIT
// What a person reads about a session that went wrong: one line on standard
// error (and the same in the trace) naming the script line that failed and
// what happened, and a trace entry for every wait that gave up. The screen
// and script.res are not touched: the front end reads those.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest report line, cut beyond.
constexpr std::size_t kReportSize = 320;

// A session starts: nothing reported yet.
void report_reset();

// The script line about to run, as written (its number in script.bed, from
// 1). Forgets what the previous line left.
void report_script_line(int32_t number, const char* text);

// A script line as its author may read it (a check of the script):
// printable ASCII (any other byte as "?"), what follows a word that asks
// for a secret as "*" (kits/serial/line_secrets.h). `out` gets at most
// `size` - 1 characters.
void report_quote_line(const char* text, char* out, std::size_t size);

// Any other text a person reads (what a wait awaited): printable ASCII,
// what follows a word that asks for a secret as "*".
void report_quote_text(const char* text, char* out, std::size_t size);

// A script line as a running session shows it (the trace, standard
// error): as above, and its answer hidden too (script_secrets.h).
void report_quote_run_line(const char* text, char* out, std::size_t size);

// "sessionrun: " and the text, one line on standard error and in the trace.
void report_say(const char* text);

// Script line `number`, of which `text` is the first 79 characters, is
// too long to run: said for it, as the screen says it.
void report_line_not_run(int32_t number, const char* text);

// The current line's letter is no command: said once for the line.
void report_unknown_letter(char letter);

// A wait for `awaited` (nullptr: a wait for a line) gave up after `passes`
// passes that lasted `ticks` ticks: traced at once, and kept as the line's
// reason should it fail.
void report_wait_gave_up(const char* awaited, int32_t passes, uint32_t ticks);

// A text wait for `awaited` gave up after `lines` passes that each brought
// a line, however many passes it was allowed: the service kept sending.
// Traced at once and kept as the line's reason.
void report_wait_bound(const char* awaited, int32_t lines, uint32_t ticks);

// What stopped the session or failed the line (the abort keys, a signal,
// the carrier, the service's refusal, a transfer's failure, a file that
// cannot be read or written). The first reason of a line holds.
void report_stop_reason(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A failure statement (`statement`) was written to script.res for the
// current line.
void report_failure_logged(const char* statement);

// The name of a stop request's signal ("SIGTERM").
const char* report_signal_name(int sig);

// After each command: the line's one report, if it failed or stopped a
// session that is not complete.
void report_line_done();

// After the script: the report of a session that ends aborted and has not
// said why yet (an abort between lines, a script without its end line).
void report_script_done();

// The current script line's number (0 before the first), and the line
// quoted as the report quotes it into `out` (`size` bytes).
int32_t report_line_quoted(char* out, std::size_t size);

// `ticks` ticks in tenths of a second, rounded, as the trace's waits say
// how long they took.
long report_tenths(uint32_t ticks);
