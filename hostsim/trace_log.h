// SPDX-License-Identifier: MIT
// The trace of a hostsim run: every byte received from and sent to the
// line, and the events of the call, one entry per line with the time in
// milliseconds since start.
#pragma once

#include <cstdio>
#include <string_view>

struct TraceLog {
  std::FILE* out = nullptr;  // the log file, or standard error
  bool owned = false;        // out was opened by trace_open
  bool summarise = false;    // during transfers: byte counts, not the bytes
};

extern TraceLog trace;

// Opens `path` for appending as the trace; an empty path means standard
// error. Returns 0, or -1 when the file cannot be opened.
int trace_open(const char* path);
void trace_close();

// Records bytes with their direction: '<' received from the line, '>' sent
// to it. Control characters and bytes above 126 are written as \r, \n or
// \xHH, so the log stays one line per entry.
void trace_bytes(char direction, std::string_view bytes);

// Records an event of the call ("connect", "hang-up", "sx started", ...).
void trace_event(const char* format, ...) __attribute__((format(printf, 1, 2)));
