// SPDX-License-Identifier: MIT
// What sessionrun adds to the line trace (kits/serial/line_trace.h): the
// session's start and end, each script line with what it decoded to, each
// statement written to script.res, and the transfers block by block. Every
// operation does nothing while no trace is open.
#pragma once

#include <cstdint>

// The local date and time with the zone's offset ("2027-01-04 15:36:32
// +0100") and the command line as given, once the trace is open.
void trace_session_start(int argc, char** argv);

// The current script line and the command code it decoded to, as
// report_quote_run_line shows it; what the line will send of a secret becomes
// a known secret first (script_secrets.h), with or without a trace.
void trace_script_line(int16_t code);

// A statement as written to script.res; a logger statement with its stamp.
// Secrets in them are shown as "*" (line_secrets.h).
void trace_statement(const char* text);
void trace_logger(int16_t hour, int16_t minute, const char* text);

// A transfer's status text (one per block); the first one starts the
// transfer's summarised stretch, trace_transfer_end ends it.
void trace_transfer_status(const char* text);
// `why`: the engine's last status text, which says why a transfer failed.
void trace_transfer_end(int16_t result, const char* why);

// The exit code, and the trace closed.
void trace_session_end(int exit_code);
