// SPDX-License-Identifier: MIT
// Whole sessions of the real sessionrun program against hostsim on a
// pseudo-terminal, each in a fresh directory of its own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/pty_fixture.h"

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
  // Non-empty: sessionrun runs at a terminal, its keyboard and screen, where
  // these are typed; what it showed goes to screen.txt all the same.
  std::vector<ptytest::Keystroke> typing;
};

// Creates the directory, starts hostsim on it, runs sessionrun there with
// the setup's arguments (standard input empty, the screen to screen.txt;
// or at a terminal, with `typing`) and waits for both.
SessionRun run_session_on_line(const SessionSetup& setup);

// A session against hostsim --replay of a recording, on a pseudo-terminal or
// over telnet to hostsim --listen.
struct ReplaySetup {
  std::string recording;  // its absolute path
  std::string pace = "fast";
  bool listen = false;
  std::string script;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> args{"1", "2400", "2", "1", "x", "y", "Ann", "Gardener"};
  std::vector<ptytest::Keystroke> typing;  // as for SessionSetup
};

struct ReplayRun {
  std::string dir;  // the session's directory: stderr.txt, hostsim.err, hostsim.log
  pid_t hostsim = -1;
  pid_t sessionrun = -1;
  double started = 0;
  int exit_code = -1;     // sessionrun's
  int hostsim_exit = -1;  // hostsim's: 0 replayed to the end, 1 diverged
  double seconds = 0;     // until sessionrun ended (or, with a settle time, hostsim)
  std::shared_ptr<ptytest::Typist> keyboard;  // with typing: sessionrun's terminal
};

// The port hostsim --listen names in the first line it writes to `out`
// ("... listening on 127.0.0.1:PORT"), read within five seconds; empty when
// no such line came. Closes `out`.
std::string listened_port(int out);

// Starts hostsim --replay and then sessionrun in a fresh directory.
ReplayRun start_replay(const ReplaySetup& setup);

// Waits for the programs of every run (those still running after the
// session's time limit are killed). With `settle_seconds` > 0, a session
// still running that long after its hostsim ended is stopped (SIGTERM).
void finish_replays(std::vector<ReplayRun>& runs, double settle_seconds = 0);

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
