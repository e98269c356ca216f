// SPDX-License-Identifier: MIT
// capture_bench [MB...]: the CPU time per megabyte of the capture path (the
// receive engine's passes over the Linux serial kit, every pass shown on
// the screen and flushed into Session.TMP), against two peers reading the
// same stream from the same kind of pseudo-terminal into a file in the
// same run: cat, and a line writer that writes each line as it ends (the
// bound ours is held against: a capture that hands every line to the file
// system as it ends can cost no less). The far end is a child process
// writing text lines of 40 to 100 characters ending in CR LF as fast as the
// line takes them; the keyboard is a second pseudo-terminal, as in a real
// session.
//
// capture_bench [-r RUNS] [-v] [MB...]: each size is captured RUNS times
// (default 7) by all three, their runs interleaved, and the medians are
// compared: a single run on a shared machine strays by a fifth either way
// (pinning the bench to one processor, taskset -c N, steadies it further).
// -v also prints every run. Default sizes: 1 and 16 MB; a size may be
// given more than once.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_cpu.h"
#include "kits/console/console_kit.h"
#include "kits/serial/serial_kit.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/session/session_state.h"
#include "tests/support/scratch_dir.h"

namespace {

using benchcpu::cpu_of;
using benchcpu::self_cpu;
using benchcpu::self_user_cpu;

// A raw pseudo-terminal pair whose slave stays open through `keeper`.
struct Pty {
  int master = -1;
  int keeper = -1;
  std::string slave;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::exit(1);
    slave = ptsname(master);
    keeper = open(slave.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(keeper, &t);
    cfmakeraw(&t);
    tcsetattr(keeper, TCSANOW, &t);
  }
  ~Pty() {
    close(keeper);
    close(master);
  }
};

// The far end's text: whole lines, at least `bytes` in all.
std::string far_text(std::size_t bytes, long& lines) {
  std::string text;
  text.reserve(bytes + 128);
  unsigned seed = 7;
  while (text.size() < bytes) {
    seed = seed * 1103515245 + 12345;
    const std::size_t len = 40 + (seed >> 16) % 61;
    for (std::size_t i = 0; i < len; ++i)
      text.push_back(static_cast<char>('a' + (i * 7 + seed) % 26));
    text += "\r\n";
    ++lines;
  }
  return text;
}

// The far end: the text into `fd`, then it waits to be ended. It keeps no
// other descriptor of the bench's: a file the reader writes that another
// process also holds costs the reader a lock on its position at every
// write(), which no real far end imposes.
pid_t far_end(int fd, const std::string& text) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (fd > STDERR_FILENO + 1) close_range(STDERR_FILENO + 1, static_cast<unsigned>(fd) - 1, 0);
  close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) _exit(1);
    at += static_cast<std::size_t>(n);
  }
  pause();
  _exit(0);
}

// Ours: one receive pass per line (each ends at its CR) until Session.TMP
// holds the stream (CR LF stays CR LF). CPU seconds of this process; its
// user part goes to `user`.
double ours(const std::string& text, long lines, double& user) {
  Pty line;
  unlink("COM2");
  unlink("Session.TMP");  // as the peers' files: each run writes a new file
  if (symlink(line.slave.c_str(), "COM2") != 0) return -1;
  session.port = 1;
  if (port_open(1, 3, kRxRingSize, kTxRingSize, 115200, 0, 1, 8, 1, 1) != 0) return -1;
  if (open_session_log() != 0) return -1;
  session.running = 1;
  session.fax_line = 0;
  // The far end is forked before the count starts: copying the page tables
  // of a process that holds the whole text is the bench's cost, not the
  // capture's (the peers' counts start in children of their own).
  const pid_t far = far_end(line.master, text);
  const double cpu0 = self_cpu();
  const double user0 = self_user_cpu();
  wait_time(static_cast<int32_t>(lines));
  const double cpu = self_cpu() - cpu0;
  user = self_user_cpu() - user0;
  const long captured = std::ftell(session.session_log);
  kill(far, SIGKILL);
  waitpid(far, nullptr, 0);
  std::fclose(session.session_log);
  session.session_log = nullptr;
  port_close(1);
  return captured == static_cast<long>(text.size()) ? cpu : -1;
}

// cat from the slave into a file: its own CPU seconds.
double peer(const std::string& text) {
  const std::size_t bytes = text.size();
  Pty line;
  // The previous run's file is full already: gone before cat starts, so
  // that only this run's output can end the wait.
  unlink("cat.out");
  const pid_t far = far_end(line.master, text);
  const pid_t cat = fork();
  if (cat == 0) {
    const int in = open(line.slave.c_str(), O_RDONLY | O_NOCTTY);
    const int out = open("cat.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(1);
    dup2(in, 0);
    dup2(out, 1);
    execlp("cat", "cat", static_cast<char*>(nullptr));
    _exit(127);
  }
  struct stat st {};
  for (int i = 0;
       i < 600'000 && (stat("cat.out", &st) != 0 || st.st_size < static_cast<off_t>(bytes)); ++i) {
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
  kill(cat, SIGKILL);
  rusage u{};
  int status = 0;
  wait4(cat, &status, 0, &u);
  kill(far, SIGKILL);
  waitpid(far, nullptr, 0);
  return st.st_size >= static_cast<off_t>(bytes) ? cpu_of(u) : -1;
}

// The floor of a capture that hands each line to the file system as it
// ends: a child reading the same stream from the same kind of
// pseudo-terminal, 4 KB at a time, with one write() per line into a file.
// Its own CPU seconds.
double line_writer(const std::string& text, double& user) {
  Pty line;
  unlink("lines.out");
  const pid_t far = far_end(line.master, text);
  const pid_t writer = fork();
  if (writer == 0) {
    const int in = open(line.slave.c_str(), O_RDONLY | O_NOCTTY);
    const int out = open("lines.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(1);
    std::vector<char> buffer(4096 + 256);
    std::size_t held = 0;
    for (std::size_t total = 0; total < text.size();) {
      const ssize_t n = read(in, buffer.data() + held, 4096);
      if (n <= 0) _exit(1);
      total += static_cast<std::size_t>(n);
      held += static_cast<std::size_t>(n);
      std::size_t start = 0;
      for (std::size_t i = 0; i < held; ++i) {
        if (buffer[i] != '\n') continue;
        if (write(out, buffer.data() + start, i + 1 - start) < 0) _exit(1);
        start = i + 1;
      }
      std::copy(buffer.begin() + static_cast<long>(start), buffer.begin() + static_cast<long>(held),
                buffer.begin());
      held -= start;
    }
    _exit(0);
  }
  rusage u{};
  int status = 0;
  wait4(writer, &status, 0, &u);
  kill(far, SIGKILL);
  waitpid(far, nullptr, 0);
  user = static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? cpu_of(u) : -1;
}

// The middle of `runs` (the lower middle of an even count); -1 when any
// run failed.
double median(std::vector<double> runs) {
  if (runs.empty() || *std::min_element(runs.begin(), runs.end()) < 0) return -1;
  std::sort(runs.begin(), runs.end());
  return runs[(runs.size() - 1) / 2];
}

// What one size's runs gave, each a list of CPU seconds.
struct SizeRuns {
  std::size_t bytes = 0;
  std::vector<double> ours, ours_user, cat, lines, lines_user;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  bool every_run = false;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-v") {
      every_run = true;
      continue;
    }
    if (std::string(argv[i]) == "-r" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    sizes.push_back(static_cast<std::size_t>(std::atol(argv[i])) << 20);
  }
  if (sizes.empty()) sizes = {1u << 20, 16u << 20};
  const std::string dir = testsupport::make_temp_dir("capturebench");
  if (dir.empty() || chdir(dir.c_str()) != 0) return 1;

  // The keyboard: a terminal nobody types on. The screen: /dev/null.
  Pty keys;
  dup2(keys.keeper, STDIN_FILENO);
  const int screen = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  console_open();

  std::vector<SizeRuns> results(sizes.size());
  for (int run = 0; run < runs; ++run) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      long lines = 0;
      const std::string text = far_text(sizes[i], lines);
      SizeRuns& r = results[i];
      r.bytes = text.size();
      double user = 0;
      r.ours.push_back(ours(text, lines, user));
      r.ours_user.push_back(user);
      r.cat.push_back(peer(text));
      r.lines.push_back(line_writer(text, user));
      r.lines_user.push_back(user);
    }
  }
  std::fflush(stdout);
  console_close();
  dup2(screen, STDOUT_FILENO);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);

  bool ok = true;
  std::printf("capture: text lines into Session.TMP over a pseudo-terminal, CPU seconds per MB\n");
  std::printf(
      "  bound: a line writer (4 KB reads, one write() per line: the floor of a capture\n"
      "  that hands every line to the file as it ends); peer: cat (large writes);\n"
      "  medians of %d interleaved runs; ratio: ours / bound or peer, lower is better\n",
      runs);
  for (const SizeRuns& r : results) {
    const double mb = static_cast<double>(r.bytes) / 1e6;
    const double o = median(r.ours), u = median(r.ours_user), c = median(r.cat),
                 l = median(r.lines), lu = median(r.lines_user);
    if (o < 0 || c < 0 || l < 0) {
      std::printf("  %6.1f MB: a run failed\n", mb);
      ok = false;
      continue;
    }
    const auto [olo, ohi] = std::minmax_element(r.ours.begin(), r.ours.end());
    const auto [llo, lhi] = std::minmax_element(r.lines.begin(), r.lines.end());
    std::printf("  %6.1f MB: ours %.4f s/MB (user %.4f; runs %.4f to %.4f)\n", mb, o / mb, u / mb,
                *olo / mb, *ohi / mb);
    std::printf(
        "             bound (line writer) %.4f s/MB (user %.4f; runs %.4f to %.4f), ratio %.2f\n",
        l / mb, lu / mb, *llo / mb, *lhi / mb, l > 0 ? o / l : 0.0);
    std::printf("             cat %.4f s/MB, ratio %.2f\n", c / mb, c > 0 ? o / c : 0.0);
    if (every_run) {
      for (std::size_t k = 0; k < r.ours.size(); ++k)
        std::printf("             run %zu: ours %.4f (user %.4f), line writer %.4f (user %.4f)\n",
                    k, r.ours[k] / mb, r.ours_user[k] / mb, r.lines[k] / mb, r.lines_user[k] / mb);
    }
  }
  return ok ? 0 : 1;
}
