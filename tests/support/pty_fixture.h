// SPDX-License-Identifier: MIT
// Pseudo-terminals and scratch directories for the tests of the Linux kits
// and of the programs on a pseudo-terminal.
#pragma once

#include <termios.h>

#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace ptytest {

// A fresh pseudo-terminal pair: the master stays with the test, the slave
// is what the kit opens (through a COM link or as standard input).
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }
  // The far end hangs up.
  void close_master();
  // Writes everything (blocking); false on failure.
  bool write_all(const void* data, std::size_t size) const;
  bool write_all(const std::string& s) const { return write_all(s.data(), s.size()); }
  // Reads what arrives within `ms` milliseconds, up to `limit` bytes.
  std::string read_for(int ms, std::size_t limit = 1 << 20) const;
  // The slave's settings as another program on it would see them.
  termios slave_settings() const;

 private:
  int master_ = -1;
  int slave_keeper_ = -1;  // keeps the slave side alive between opens
  std::string slave_path_;
};

// A person at a program's terminal (the slave of `pty()`, see
// ProgramStreams::terminal): reads what the program shows and types each
// keystroke once its cue has appeared on the screen, after where the screen
// cue before it was seen, one byte at a time with `gap_ms` between them, as
// a hand types.
struct Keystroke {
  std::string cue;   // a text of the screen; empty: at once
  std::string keys;  // typed once it has appeared
  // Non-empty: the cue is awaited in this file (one the program writes as
  // it goes, such as its recording), anywhere in it, not on the screen.
  std::string file;
};

class Typist {
 public:
  explicit Typist(std::vector<Keystroke> plan, int gap_ms = 30);
  const Pty& pty() const { return pty_; }
  // Reads what the screen shows for up to `ms` milliseconds, typing what
  // falls due meanwhile.
  void run_for(int ms);
  const std::string& screen() const { return screen_; }
  // How many keystrokes of the plan were typed in full.
  std::size_t typed() const { return done_; }

 private:
  Pty pty_;
  std::vector<Keystroke> plan_;
  int gap_ms_;
  std::string screen_;
  std::size_t seen_ = 0;  // where on the screen the next cue is looked for
  std::size_t next_ = 0;  // the keystroke whose cue is awaited
  std::size_t done_ = 0;
  std::string due_;  // keys still to type
  double next_key_at_ = 0;
};

// Runs `body` with standard error sent to a file; returns what was written.
template <typename F>
std::string capture_stderr(F body);

// CPU time of this process in seconds.
double cpu_seconds();
// Monotonic wall time in seconds.
double wall_seconds();

}  // namespace ptytest

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace ptytest {

template <typename F>
std::string capture_stderr(F body) {
  char name[] = "/tmp/kiterr.XXXXXX";
  const int file = mkstemp(name);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  body();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  std::string text = testsupport::read_file(name);
  unlink(name);
  return text;
}

}  // namespace ptytest
