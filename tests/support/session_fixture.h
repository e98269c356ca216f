// SPDX-License-Identifier: MIT
// Shared test support for the session's tests: the scratch directory and
// file helpers, and a way to run a whole session on the simulated kit.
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

}  // namespace testsupport
