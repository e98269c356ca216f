// SPDX-License-Identifier: MIT
// What sessionrun adds to the line trace (kits/serial/line_trace.h): the
// session's start and end, each script line with what it decoded to, each
// statement written to script.res, and the transfers block by block. Every
// operation does nothing while no trace is open.
#pragma once

#include <cstdint>

// The command line as given, once the trace is open.
void trace_session_start(int argc, char** argv);

// The current script line and the command code it decoded to. Whatever
// follows a word that asks for a secret (line_trace.h) is shown as "*", and
// so is the text of an `s` after a `w` for such a prompt; what the line
// will send of it is hidden in the trace wherever it crosses the line.
void trace_script_line(int16_t code);

// A statement as written to script.res; a logger statement with its stamp.
void trace_statement(const char* text);
void trace_logger(int16_t hour, int16_t minute, const char* text);

// A transfer's status text (one per block); the first one starts the
// transfer's summarised stretch, trace_transfer_end ends it.
void trace_transfer_status(const char* text);
void trace_transfer_end(int16_t result);

// The exit code, and the trace closed.
void trace_session_end(int exit_code);
