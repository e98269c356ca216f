// SPDX-License-Identifier: MIT
// The pcxshow program itself, without a display: --help and --version, and
// what a print run holds while the printer makes it wait: the standard
// descriptors it was started without, and no display library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "tests/pcxshow/pcx_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Runs the program with `args`; standard output and error into files, the
// descriptors in `closed` closed. Returns the pid, or -1.
pid_t start(const std::vector<std::string>& args, const std::vector<int>& closed = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (const int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<std::string> words = args;
  words.insert(words.begin(), PCXSHOW_PROGRAM);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("DISPLAY=", 0) != 0) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, PCXSHOW_PROGRAM, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int exit_code(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Program, HelpAndVersionOnStandardOutput) {
  pcxtest::ScratchDir dir;
  struct Case {
    const char* arg;
    const char* starts;
  };
  for (const Case c : {Case{"--help", "usage: pcxshow FILE [DPRINT | LPRINT]\n"},
                       Case{"-h", "usage: pcxshow"}, Case{"--version", "pcxshow 0.1.0\n"}}) {
    EXPECT_EQ(exit_code(start({c.arg})), 0) << c.arg;
    EXPECT_EQ(pcxtest::read_file("out.txt").rfind(c.starts, 0), 0u) << c.arg;
    EXPECT_EQ(pcxtest::read_file("err.txt"), "") << c.arg;
  }
  EXPECT_EQ(pcxtest::read_file("out.txt"), "pcxshow 0.1.0\n");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"err.txt", "out.txt"}));
}

TEST(Program, APrintHoldsNoDisplayLibraryAndNoClosedStandardDescriptor) {
  pcxtest::ScratchDir dir;
  pcxtest::write_file("page.pcx", pcxtest::encode_pcx(pcxtest::noise_image(2000, 400, 7)));
  ASSERT_EQ(mkfifo("LPT1", 0600), 0);
  const int printer = open("LPT1", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(printer, 0);
  // Started with 0, 1 and 2 closed; the FIFO fills and the print waits.
  const pid_t pid = start({"page.pcx", "LPRINT"}, {0, 1, 2});
  ASSERT_GT(pid, 0);
  pollfd p{printer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  const std::string proc = "/proc/" + std::to_string(pid);
  std::this_thread::sleep_for(50ms);  // until the pipe is full and the print waits
  const std::string maps = pcxtest::read_file(proc + "/maps");
  EXPECT_NE(maps.find("libc.so"), std::string::npos) << "the maps were read";
  EXPECT_EQ(maps.find("SDL"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libX11"), std::string::npos);
  for (int fd = 0; fd <= 2; ++fd) {
    char target[PATH_MAX] = {};
    const std::string link = proc + "/fd/" + std::to_string(fd);
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << fd;
    EXPECT_STREQ(target, "/dev/null") << fd;
  }
  // Drain the printer; the print ends and the page is closed.
  std::string printed;
  char buffer[65536];
  for (;;) {
    pollfd q{printer, POLLIN, 0};
    if (poll(&q, 1, 10000) != 1) break;
    const ssize_t n = read(printer, buffer, sizeof buffer);
    if (n <= 0) break;
    printed.append(buffer, static_cast<size_t>(n));
  }
  close(printer);
  EXPECT_EQ(exit_code(pid), 0);
  ASSERT_GT(printed.size(), 400u * 250);
  EXPECT_EQ(printed.substr(printed.size() - 9), "\x1b*rB\x1b&l0H");
}

}  // namespace
