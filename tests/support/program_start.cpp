// SPDX-License-Identifier: MIT
#include "tests/support/program_start.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// Forks, then in the child sets up directory, streams and limits, which the program run by execvp
// inherits; wait_exit_code reaps it later. The directory change comes first, so relative stream
// paths resolve there. A failed chdir or terminal setup ends the child with 126, a failed exec
// with 127.
pid_t start_program(std::vector<std::string> words, const ProgramStreams& streams) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child != 0) return child;
  if (!streams.dir.empty() && chdir(streams.dir.c_str()) != 0) _exit(126);
  int in = -1;
  int out = -1;
  if (!streams.terminal.empty()) {
    // TIOCSCTTY needs a session leader that has no controlling terminal yet.
    setsid();
    in = open(streams.terminal.c_str(), O_RDWR | O_NOCTTY);
    if (in < 0 || ioctl(in, TIOCSCTTY, 0) != 0) _exit(126);
    out = in;
  } else {
    in = open(streams.in.c_str(), O_RDWR | O_NOCTTY);
    out = streams.out_fd >= 0 ? streams.out_fd
                              : open(streams.out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  }
  const int err = open(streams.err.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  // Descriptors 0 to 2 are the streams themselves by now and stay open.
  for (const int fd : {in, out, err})
    if (fd > STDERR_FILENO) close(fd);
  for (const int fd : streams.closed) close(fd);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (streams.file_size_limit > 0) {
    const rlimit size{static_cast<rlim_t>(streams.file_size_limit),
                      static_cast<rlim_t>(streams.file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &size);
  }
  if (streams.alarm_seconds > 0) alarm(streams.alarm_seconds);
  execvp(argv[0], argv.data());
  _exit(127);
}

int wait_exit_code(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  // Exit codes stop at 255, so 1000 and up means a signal: SIGKILL (9) gives 1009.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace testsupport
