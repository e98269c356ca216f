// SPDX-License-Identifier: MIT
// The receive engine: timed passes over the port, capture of the dialogue,
// and the three waits everything else listens through.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "sessionrun/session/line_bytes.h"

enum class ReceiveMode : int16_t { time = 0, text = 1, line = 2 };

enum class PassOutcome : int16_t { time_out, line_end, cut, found, stopped };

constexpr int kPassBufferSize = 256;
// The most lines one command or retrieval reads from the service in one
// loop: a far end that never stops sending cannot hold it for ever.
constexpr int32_t kLoopLines = 65000;
constexpr int kPassMaxStored = 201;

// Results of receive_wait:
//   time: 1 count ran out, running found 0, or abort key inside a pass;
//         -1 abort key waiting at the start of a pass.
//   text: 0 text received; otherwise as time.
//   line: 0 a complete line is in the buffer (also the partial line when the
//         abort key was pressed inside a pass); 1 a prompt ending in ":", the
//         count ran out, or running found 0; -1 abort key waiting at the
//         start of a pass, or carrier lost while watch_carrier is 1.
// A count of 0 makes exactly one time-mode pass and gives 1. A text-mode wait
// counts only passes that ended by time-out, however many lines arrive; it
// also gives 1 after kLoopLines passes that brought a line end or a cut, so
// a service that never falls silent cannot hold it.
//
// count passes; text is the awaited text (text mode, only read) or the
// caller's line buffer of kLineBufferSize bytes (line mode), ignored in time
// mode.
int16_t receive_wait(int32_t count, char* text, ReceiveMode mode);
int16_t wait_time(int32_t count);
int16_t wait_for_text(const char* text, int32_t count);
int16_t read_line(char* buffer, int32_t count);

// The line just typed (sent with CR): should the service echo it, the
// echo is shown and captured but no wait takes it for what it awaits.
void note_typed(const char* text);

// The keyboard inside a wait: 1 when an abort key (ESC, the apostrophe) or a
// stop request stopped the session; any other key of a byte (NUL included)
// is typed through to the service.
int16_t poll_abort_key();
// The two abort keys: ESC and the apostrophe.
constexpr bool is_abort_key(int16_t key) { return key == kEsc || key == '\''; }

// Case-significant search for the awaited text across the passes of one
// wait: `matched` leading characters of `text` have been seen so far. A
// mismatch falls back to the longest part matched that can still begin the
// text, so no occurrence is missed. Texts are used up to kPassBufferSize - 1
// characters.
struct TextMatcher {
  std::string_view text;
  int16_t matched = 0;
  std::array<int16_t, kPassBufferSize> fallback{};
};

void matcher_start(TextMatcher& m, const char* text);
// Feeds one received character; true when the whole text has been seen.
bool matcher_feed(TextMatcher& m, char c);

// One pass of at most `ticks` ticks (and then until nothing waits) into
// pass_buffer (kPassBufferSize bytes): at most kPassMaxStored characters,
// terminated. With the idle
// check on, `awaited` (the wait's matcher as it stood when the pass began)
// is continued over the stored characters whenever the receive buffer runs
// empty, so a prompt without line end is found at once.
PassOutcome receive_pass(int16_t port, int16_t ticks, char* pass_buffer, const TextMatcher* awaited,
                         bool idle_check);

// Records one chunk in Session.TMP and the capture file: CR LF is appended
// to the chunk (a buffer of kPassBufferSize bytes) after a line end or a cut. The streams
// keep no buffer: each chunk is one write() to each, so a failed write stops
// the session straight away.
// A write that fails is named for the report (the file and its error).
void capture_received(char* chunk, PassOutcome outcome);
void capture_write_failed();

// The last text a pass received (up to 79 characters, no line end; "" for
// none since forget_received_text): what the modem or the service last said.
const char* last_received_text();
void forget_received_text();

// Turns the letters a to z of a terminated text into upper case.
void upper_in_place(char* text);

// 1 when pattern occurs in text ignoring case (an empty pattern always
// does). The text is left in upper case; so is the pattern when it is a
// buffer of the caller's. A literal pattern is compared without writing.
int16_t contains_nocase(char* text, char* pattern);
int16_t contains_nocase(char* text, const char* pattern);

// Session.TMP, created empty: 0, or 1 when it cannot be created.
int16_t open_session_log();
// Closes any capture file, then creates `name`: 0, or 1 (none open then).
int16_t open_capture(const char* name);
// Flushes and closes the capture file if one is open.
void close_capture();
