// SPDX-License-Identifier: MIT
// Whole sessions of the real sessionrun program against hostsim on a
// pseudo-terminal, each in a fresh directory of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct SessionRun {
  std::string dir;             // the session's directory (kept when a test fails)
  int exit_code = -1;          // sessionrun's exit code; -1 when it had to be killed
  double seconds = 0;          // how long sessionrun ran
  bool hostsim_ended = false;  // hostsim --once ended by itself afterwards
};

struct SessionSetup {
  std::string script;    // script.bed
  std::string scenario;  // hostsim's scenario; empty: the built-in one
  std::vector<std::pair<std::string, std::string>> files;  // more files for the directory
  std::vector<std::string> args{"1", "2400", "2", "1", "x", "y", "Ann", "Gardener"};
};

// Creates the directory, starts hostsim on it, runs sessionrun there with
// the setup's arguments (standard input empty, the screen to screen.txt)
// and waits for both.
SessionRun run_session_on_line(const SessionSetup& setup);

// Removes the directory of a run.
void remove_run(const SessionRun& run);

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// script.res with each logger statement's time stamp replaced by "H:MM",
// so that a run at any time of day compares alike.
std::string without_time_stamps(std::string_view result_script);

// Converts LF line ends to CR LF, as the front end writes its texts.
std::string dos_text(std::string_view unix_text);

// hostsim's built-in scenario, as --print-scenario gives it.
std::string builtin_scenario();

// The content hostsim generates for an offered file of `size` bytes (its
// own generator, so that the two cannot drift apart).
std::string offered_pattern(size_t size);

}  // namespace e2e
