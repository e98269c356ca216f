// SPDX-License-Identifier: MIT
// How close each wait came to giving up: a trace entry for every wait that
// was answered, the session's tightest waits at the end of the trace, and
// one line on standard error, after a session that ends "OK,", for each wait
// that used more than three quarters of its passes, so that a front end's log
// shows it before a slower service times it out. The screen, script.res and
// the line are not touched.
#pragma once

#include <cstddef>
#include <cstdint>

// The waits kept for the trace's closing summary.
constexpr std::size_t kTightestWaits = 5;
// The waits over three quarters kept for standard error; any further ones
// are counted in one more line.
constexpr std::size_t kCloseWaits = 8;

// A session starts: no wait noted yet.
void margins_reset();

// A wait for `awaited` (nullptr: a wait for a line) of the current script
// line was answered in its pass `used` of `allowed` (1 <= used <= allowed),
// `ticks` ticks after it began.
void margin_note(const char* awaited, int32_t used, int32_t allowed, uint32_t ticks);

// The session has ended and written its feedback: the lines on standard
// error when it ended "OK,", then the trace's summary of the tightest waits.
void margins_session_end();
