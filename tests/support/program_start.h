// SPDX-License-Identifier: MIT
// The built programs started as a user or a front end would start them:
// their standard streams chosen, in the current directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Where a started program's standard streams come from and go to. A path
// is opened in the child (the output ones created and emptied); a
// descriptor given for standard output is used as it is.
struct ProgramStreams {
  // Non-empty: a terminal (a pty's slave) that the child, in a session of
  // its own, takes as its controlling terminal, standard input and standard
  // output, as a program started at a terminal has them; `in` and `out` are
  // then not used.
  std::string terminal;
  std::string dir;  // non-empty: the child's working directory
  std::string in = "/dev/null";
  std::string out = "/dev/null";
  int out_fd = -1;  // >= 0: standard output, in place of `out`
  std::string err = "/dev/null";
  std::vector<int> closed;     // closed in the child once the three are set
  unsigned alarm_seconds = 0;  // > 0: a program still running then is ended
  long file_size_limit = 0;    // > 0: the child's RLIMIT_FSIZE, in bytes
};

// Starts words[0] (a path, or a name looked up in PATH) with the rest of
// `words` as its arguments, without a core file. The child's process id.
pid_t start_program(std::vector<std::string> words, const ProgramStreams& streams);

// Waits for the child: its exit code, or 1000 + the signal that ended it.
int wait_exit_code(pid_t child);

}  // namespace testsupport
