// Shared test support: a private directory per test, small file helpers,
// and a way to run a whole session on the simulated kit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Makes a fresh temporary directory the current directory for its lifetime;
// the previous directory is restored and the temporary one removed after.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

void write_file(const std::string& name, std::string_view content);
std::string read_file(const std::string& name);
bool file_exists(const std::string& name);

// Runs run_session with argv[0] "sessionrun" followed by args; returns the
// exit code. The simulated kit is left as the session left it.
int run_sessionrun(const std::vector<std::string>& args);

// The usual command line of the front end: mode, 2400, COM2, retries,
// two unused words, the user's name.
std::vector<std::string> front_end_args(int mode = 1, int retries = 1);

}  // namespace testsupport
