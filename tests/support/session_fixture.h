// SPDX-License-Identifier: MIT
// Shared test support for the session's tests: the scratch directory and
// file helpers, and a way to run a whole session on the simulated kit and
// collect what it left.
#pragma once

#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace testsupport {

// Runs run_session with argv[0] "sessionrun" followed by args; returns the
// exit code. The simulated kit is left as the session left it.
int run_sessionrun(const std::vector<std::string>& args);

// The usual command line of the front end: mode, 2400, COM2, retries,
// two unused words, the user's name.
std::vector<std::string> front_end_args(int mode = 1, int retries = 1);

// What a session on the simulated kit left: its exit code, its standard
// error, the screen, script.res, the bytes sent to the line, the kit's
// events ("TICK what"), and the trace when one was made.
struct SessionOutcome {
  int exit_code = -1;
  std::string err, screen, result, sent, trace;
  std::vector<std::string> events;
};

// Runs the session with `args` in the current directory, standard error
// captured; with a `trace_path`, --trace to it in front of them, the file
// read and removed afterwards. Needs the simulated kit linked
// (session_outcome.cpp; the other helpers do not).
SessionOutcome run_session_outcome(std::vector<std::string> args,
                                   const std::string& trace_path = {});

}  // namespace testsupport
