// SPDX-License-Identifier: MIT
// idle_bench [passes]: runs sessionrun on a pseudo-terminal with a script
// whose only command is a pause ("p 9": nine receive passes of 20 ticks,
// about ten seconds) and measures its CPU time against wall time; then
// measures cat blocked reading the same pseudo-terminal for as long. The
// keyboard is a second pseudo-terminal, so both the line and the keys are
// polled as in a real session.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/scratch_dir.h"

namespace {

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double cpu_of(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A pseudo-terminal pair; returns the master and fills in the slave's name.
int open_pty(std::string& slave) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("idle_bench: posix_openpt");
    std::exit(1);
  }
  slave = ptsname(master);
  return master;
}

struct Measure {
  double cpu = 0;
  double wall = 0;
  int status = 0;
};

// Starts argv with standard input `in` and output to /dev/null; when
// `stop_after` > 0 the child gets SIGTERM after that many seconds.
Measure run(char* const argv[], const std::string& in, double stop_after) {
  const double start = now_seconds();
  const pid_t child = fork();
  if (child == 0) {
    const int keys = open(in.c_str(), O_RDWR | O_NOCTTY);
    const int null = open("/dev/null", O_WRONLY);
    dup2(keys, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    execvp(argv[0], argv);
    _exit(127);
  }
  if (stop_after > 0) {
    while (now_seconds() - start < stop_after) usleep(10000);
    kill(child, SIGTERM);
  }
  Measure m;
  rusage usage{};
  wait4(child, &m.status, 0, &usage);
  m.wall = now_seconds() - start;
  m.cpu = cpu_of(usage);
  return m;
}

void report(const char* who, const Measure& m) {
  std::printf("%-10s cpu %.4f s  wall %.2f s  cpu/wall %.5f\n", who, m.cpu, m.wall, m.cpu / m.wall);
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 9;
  std::string line_slave, keys_slave;
  const int line = open_pty(line_slave);
  const int keys = open_pty(keys_slave);

  const std::string dir = testsupport::make_temp_dir("idle_bench");
  if (dir.empty() || chdir(dir.c_str()) != 0) {
    std::perror("idle_bench: scratch directory");
    return 1;
  }
  if (symlink(line_slave.c_str(), "COM2") != 0) {
    std::perror("idle_bench: COM2");
    return 1;
  }
  FILE* script = std::fopen("script.bed", "wb");
  std::fprintf(script, "p %d\r\n", passes);
  std::fclose(script);

  char sessionrun[] = SESSIONRUN_BINARY;
  char a1[] = "1", a2[] = "2400", a3[] = "2", a4[] = "1", a5[] = "x", a6[] = "y", a7[] = "First",
       a8[] = "Last";
  char* const session_argv[] = {sessionrun, a1, a2, a3, a4, a5, a6, a7, a8, nullptr};
  const Measure s = run(session_argv, keys_slave, 0);
  if (!WIFEXITED(s.status) || WEXITSTATUS(s.status) != 0) {
    std::fprintf(stderr, "idle_bench: sessionrun failed (status %d)\n", s.status);
    return 1;
  }

  char cat[] = "cat";
  char com2[] = "COM2";
  char* const cat_argv[] = {cat, com2, nullptr};
  const Measure c = run(cat_argv, keys_slave, s.wall);

  std::printf("idle wait: script \"p %d\", line and keyboard on pseudo-terminals\n", passes);
  report("sessionrun", s);
  report("cat", c);
  if (c.cpu > 0) {
    std::printf("ratio sessionrun/cat cpu share: %.1f\n", (s.cpu / s.wall) / (c.cpu / c.wall));
  } else {
    std::printf("ratio sessionrun/cat: cat used no measurable CPU\n");
  }
  std::printf("goal: sessionrun cpu/wall under 0.01: %s\n",
              s.cpu / s.wall < 0.01 ? "met" : "NOT met");

  unlink("script.bed");
  unlink("script.res");
  unlink("Session.TMP");
  unlink("COM2");
  // Leaving the scratch directory only so that it can go; if that fails,
  // it stays behind.
  if (chdir("/") == 0) rmdir(dir.c_str());
  close(line);
  close(keys);
  return 0;
}
