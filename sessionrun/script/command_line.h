// SPDX-License-Identifier: MIT
// The options in front of sessionrun's positional arguments, and the one
// line on standard error that explains each refused start.
#pragma once

#include <cstdint>

// What the options ask for. Reading them does nothing else: the entry
// then acts on the record (the lock, the trace, --check), in that order.
struct CommandLine {
  int first = 1;                    // the index of the first positional argument (the mode)
  const char* shown = nullptr;      // --help or --version: the text to show, and nothing else
  bool check = false;               // --check: check the script instead of running a session
  const char* check_dir = nullptr;  // --check DIR or --check=DIR: the script's directory
  const char* trace = nullptr;      // --trace FILE or --trace=FILE: the file to trace into
  int64_t trace_size = 0;           // --trace-size: where the trace ends, or 0
  const char* record = nullptr;     // --record FILE or --record=FILE: the recording to make
  bool probe = false;               // --probe COM SPEED: look at the line, run no session
};

// Reads the options (--help, --version, --check [DIR], --check=DIR, --trace
// FILE, --trace=FILE, --trace-size SIZE, --record FILE, --record=FILE, --) into `line`, stopping at
// --help or --version: 0, or 1 after a refusal it has explained. The one argument after --check is
// its DIR; with a session's arguments there, none is.
int16_t read_options(int argc, char** argv, CommandLine& line);

// "sessionrun: " and the text, one line on standard error (and in the trace).
void refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Explains why the port could not be had: `r` the port table's or the
// kit's result, the speed and COM arguments as given. Says nothing where the
// kit has already said why (a device that cannot be opened, a speed the
// driver refuses).
void explain_port_refusal(int16_t r, const char* speed_text, const char* com_text);

// The port is open but the speed is below 300: no script line will run.
void explain_idle_session(const char* speed_text);

// open_session_files failed; `error` the errno it left.
void explain_session_files(int error);
