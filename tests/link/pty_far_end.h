// SPDX-License-Identifier: MIT
// A far end on a real pseudo-terminal: the kit opens the slave through a
// COM2 link in the current directory, and a program of our choosing (lrzsz's
// sx or rx) runs with its standard input and output on the master.
//
// Header only, so that the interoperation tests and the transfer benchmark
// share it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ptyend {

// The pair, with the slave held open so that the master never sees a hang-up
// between the kit's opens.
class Line {
 public:
  Line() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (name == nullptr) return;
    slave_path_ = name;
    keeper_ = open(name, O_RDWR | O_NOCTTY);
    termios t{};
    if (keeper_ >= 0 && tcgetattr(keeper_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(keeper_, TCSANOW, &t);
    }
  }
  ~Line() {
    if (keeper_ >= 0) close(keeper_);
    if (master_ >= 0) close(master_);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  bool ok() const { return master_ >= 0 && keeper_ >= 0; }
  int master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }

  // Makes `name` in the current directory (COM2 for port 1) lead to the slave.
  bool link_as(const char* name) const {
    unlink(name);
    return symlink(slave_path_.c_str(), name) == 0;
  }

 private:
  int master_ = -1;
  int keeper_ = -1;
  std::string slave_path_;
};

namespace detail {

[[noreturn]] inline void exec_with(const std::vector<std::string>& args, int in, int out,
                                   const char* error_file) {
  dup2(in, 0);
  dup2(out, 1);
  const int err =
      open(error_file != nullptr ? error_file : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err >= 0) dup2(err, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

inline bool write_all(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, static_cast<std::size_t>(n));
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

// Rewrites a chunk on its way through the relay, in place; `before` counts
// the bytes that went that way ahead of it, as they came.
using RelayEdit = void (*)(std::string& chunk, std::size_t before);

// Copies bytes between the master and the program's pipes until the program
// closes its output; exits with the program's status. The edits, when given,
// rewrite what goes to the program and what goes to the line.
[[noreturn]] inline void relay(int master, pid_t program, int to_program, int from_program,
                               RelayEdit to_program_edit = nullptr,
                               RelayEdit to_line_edit = nullptr) {
  // A program that has quit (a receiver that gave up) must not take the
  // relay with it before its last words have been passed on.
  signal(SIGPIPE, SIG_IGN);
  char buffer[4096];
  std::size_t to_program_count = 0;
  std::size_t to_line_count = 0;
  const auto pass = [&](int fd, ssize_t n, RelayEdit edit, std::size_t& count) {
    if (edit == nullptr) {
      write_all(fd, buffer, n);
    } else {
      std::string chunk(buffer, static_cast<std::size_t>(n));
      edit(chunk, count);
      write_all(fd, chunk.data(), static_cast<ssize_t>(chunk.size()));
    }
    count += static_cast<std::size_t>(n);
  };
  for (;;) {
    pollfd fds[2] = {{master, POLLIN, 0}, {from_program, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) pass(to_program, n, to_program_edit, to_program_count);
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = read(from_program, buffer, sizeof buffer);
      if (n <= 0) break;
      pass(master, n, to_line_edit, to_line_count);
    }
  }
  int status = 0;
  waitpid(program, &status, 0);
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace detail

// Starts args[0] (searched in PATH) with standard input and output on the
// master `fd`, standard error into `error_file` (or /dev/null). The child
// gets a session of its own.
//
// With `piped`, the program talks through pipes to a relay on the master
// instead. rx needs this: once it has acknowledged the EOT it drains and
// flushes its terminal, and on a Linux pseudo-terminal a flush also throws
// away what the other side has not read yet, so the final ACK is lost about
// half the time. A serial line has sent the byte by then; the relay gives
// the same guarantee.
inline pid_t spawn(const std::vector<std::string>& args, int fd, const char* error_file = nullptr,
                   bool piped = false) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setsid();
  if (!piped) detail::exec_with(args, fd, fd, error_file);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) _exit(126);
  const pid_t program = fork();
  if (program == 0) {
    close(in[1]);
    close(out[0]);
    close(fd);
    detail::exec_with(args, in[0], out[1], error_file);
  }
  close(in[0]);
  close(out[1]);
  detail::relay(fd, program, in[1], out[0]);
}

// The child's exit status, or -1 when it had to be killed after `seconds`;
// `cpu`, when given, gets the CPU seconds of the child and of the children
// it waited for. Looks every millisecond: a benchmark's time includes the
// last look.
inline int finish(pid_t pid, int seconds, double* cpu = nullptr) {
  for (int i = 0; i < seconds * 1000; ++i) {
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, WNOHANG, &u) == pid) {
      if (cpu != nullptr) {
        *cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

inline double wall_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Reads exactly `n` bytes, each wait bounded to 5 s. False on a wait that
// ran out, an error or an end of file.
inline bool read_exactly(int fd, char* p, std::size_t n) {
  while (n > 0) {
    pollfd w{fd, POLLIN, 0};
    if (poll(&w, 1, 5000) <= 0) return false;
    const ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The median time, over `rounds`, of a 1029-byte frame written to `near`
// and read from `far`, and a 1-byte ACK back: what one 1K block costs at
// the least between the two (0 when the exchange failed).
inline double ping_pong(int near, int far, int rounds) {
  std::vector<double> times;
  char frame[1029];
  std::memset(frame, 0x55, sizeof frame);
  for (int i = 0; i < rounds; ++i) {
    const double start = wall_seconds();
    char got[sizeof frame];
    char ack = 6;
    if (!detail::write_all(near, frame, sizeof frame) || !read_exactly(far, got, sizeof got) ||
        write(far, &ack, 1) != 1 || !read_exactly(near, &ack, 1)) {
      return 0;
    }
    times.push_back(wall_seconds() - start);
  }
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace ptyend
