// SPDX-License-Identifier: MIT
#include "tests/support/session_fixture.h"

#include <string>
#include <vector>

#include "sessionrun/script/session_entry.h"

namespace testsupport {

// Calls run_session inside the test's own process with a command line built like main's. The
// pointers in argv lead into the strings of words, which must stay alive and unmoved until the
// call returns.
int run_sessionrun(const std::vector<std::string>& args) {
  std::vector<std::string> words{"sessionrun"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return run_session(static_cast<int>(words.size()), argv.data());
}

std::vector<std::string> front_end_args(int mode, int retries) {
  return {std::to_string(mode), "2400", "2", std::to_string(retries), "x", "y", "First", "Last"};
}

}  // namespace testsupport
