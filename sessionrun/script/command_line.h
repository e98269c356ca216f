// SPDX-License-Identifier: MIT
// The options in front of sessionrun's positional arguments, and the one
// line on standard error that explains each refused start.
#pragma once

#include <cstdint>

struct CommandLine {
  int first = 1;  // the index of the first positional argument (the mode)
};

// Reads the options (--help, --version, --check, --trace FILE, --trace=FILE,
// --trace-size SIZE, --), takes the directory's lock unless checking, then
// opens the trace file if one is asked for, before anything else happens;
// --check then checks the script instead of running a session. Returns -1
// when the session goes on; otherwise the exit code to end with: 0 after
// --help or --version, 3 when another session holds the directory, 1 after
// another refusal it has explained, and check_script's code after --check.
int read_options(int argc, char** argv, CommandLine& line);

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
