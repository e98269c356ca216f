// SPDX-License-Identifier: MIT
// The Linux console kit: the tick clock, keys from a pipe and from a
// terminal, signals as ESC, and the terminal put back on every way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kits/console/console_kit.h"
#include "kits/console/kit_wait.h"
#include "tests/support/pty_fixture.h"

namespace {

using ptytest::cpu_seconds;
using ptytest::wall_seconds;

// Puts a descriptor in the place of standard input for the test's lifetime.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
  ~StdinFrom() {
    console_close();
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_;
};

std::vector<int> read_keys(int n) {
  std::vector<int> keys;
  for (int i = 0; i < n; ++i) keys.push_back(kbd_read());
  return keys;
}

TEST(ConsoleClock, TicksRunAtTheTimerRateAndWaitsCountTickChanges) {
  const uint32_t t0 = tick_count();
  const double w0 = wall_seconds();
  sleep_seconds(1);
  const double slept = wall_seconds() - w0;
  const uint32_t ticks = tick_count() - t0;
  EXPECT_GE(slept, 1.0);
  EXPECT_LT(slept, 1.3);
  EXPECT_GE(ticks, 18u);
  EXPECT_LE(ticks, 20u);

  for (const int16_t n : {int16_t{1}, int16_t{5}}) {
    const uint32_t start = tick_count();
    EXPECT_EQ(ticks_wait(n), 0);
    const uint32_t passed = tick_count() - start;
    EXPECT_GE(passed, static_cast<uint32_t>(n));
    EXPECT_LE(passed, static_cast<uint32_t>(n) + 1);
  }
  const double c0 = cpu_seconds();
  ticks_wait(0);
  ticks_wait(-3);
  ticks_wait(9);
  EXPECT_LT(cpu_seconds() - c0, 0.05);
}

TEST(ConsoleClock, PollingTheClockAloneSleepsBetweenTicks) {
  const double c0 = cpu_seconds(), w0 = wall_seconds();
  const uint32_t start = tick_count();
  while (tick_count() - start < 10) {}
  EXPECT_LT((cpu_seconds() - c0) / (wall_seconds() - w0), 0.05);
}

TEST(ConsoleKeys, WithoutConsoleOpenNoKeyComes) {
  EXPECT_EQ(kbd_hit(), 0);
  EXPECT_EQ(kbd_read(), 0);
}

TEST(ConsoleKeys, APipeGivesEachByteAsAKeyUntilItsEnd) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  StdinFrom in(p[0]);
  close(p[0]);
  ASSERT_EQ(console_open(), 0);
  const std::string bytes("a\x1b[A\x7f\0\xff", 7);
  ASSERT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(p[1]);
  EXPECT_EQ(kbd_hit(), 1);
  EXPECT_EQ(read_keys(7), (std::vector<int>{'a', 27, '[', 'A', 127, 0, 255}));
  EXPECT_EQ(kbd_hit(), 0);
  EXPECT_EQ(kbd_read(), 0);  // the end: no key can ever come
}

TEST(ConsoleKeys, TypingDuringAWaitIsReadAsItComesWithoutSpinning) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  StdinFrom in(p[0]);
  close(p[0]);
  ASSERT_EQ(console_open(), 0);
  // Keys closer together than the pump's look at standard input.
  std::thread typist([&] {
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      if (write(p[1], "k", 1) != 1) return;
    }
  });
  const double c0 = cpu_seconds(), w0 = wall_seconds();
  ticks_wait(10);
  const double share = (cpu_seconds() - c0) / (wall_seconds() - w0);
  typist.join();
  EXPECT_LT(share, 0.05);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(kbd_read(), 'k') << i;
  EXPECT_EQ(kbd_hit(), 0);
  close(p[1]);
}

TEST(ConsoleKeys, NoStandardInputMeansNoKeys) {
  const int saved = dup(STDIN_FILENO);
  close(STDIN_FILENO);
  EXPECT_EQ(console_open(), 0);
  EXPECT_EQ(kbd_hit(), 0);
  EXPECT_EQ(kbd_read(), 0);
  console_close();
  dup2(saved, STDIN_FILENO);
  close(saved);
}

TEST(ConsoleKeys, ATerminalGoesRawDecodesKeysAndComesBack) {
  ptytest::Pty pty;
  const int slave = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const termios before = pty.slave_settings();
  {
    StdinFrom in(slave);
    ASSERT_EQ(console_open(), 0);
    const termios t = pty.slave_settings();
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u);
    EXPECT_NE(t.c_lflag & ISIG, 0u);  // Ctrl+C stays a signal
    // Reading never blocks, yet the descriptor (shared with the screen on a
    // real terminal) stays blocking for output.
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK, 0);
    const double h0 = wall_seconds();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(kbd_hit(), 0);
    EXPECT_LT(wall_seconds() - h0, 0.2);

    ASSERT_TRUE(pty.write_all("x\x1b[1;5D\x1b[5~\x1bOH\r"));
    EXPECT_EQ(read_keys(5), (std::vector<int>{'x', 0x7300, 0x4900, 0x4700, 13}));
    // A lone ESC is itself once the short wait for a sequence is over.
    ASSERT_TRUE(pty.write_all("\x1b"));
    const double w0 = wall_seconds();
    EXPECT_EQ(kbd_read(), 27);
    EXPECT_LT(wall_seconds() - w0, 0.5);
    // A sequence split across writes is still one key.
    ASSERT_TRUE(pty.write_all("\x1b["));
    std::thread rest([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pty.write_all("1;5");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pty.write_all("C");
    });
    EXPECT_EQ(kbd_read(), 0x7400);
    rest.join();
    EXPECT_EQ(kbd_hit(), 0);
    // Once kbd_hit has reported a lone ESC, late bytes do not turn it into
    // a sequence that kbd_read would drop.
    ASSERT_TRUE(pty.write_all("\x1b"));
    EXPECT_EQ(kbd_hit(), 1);
    ASSERT_TRUE(pty.write_all("[15~"));
    std::thread unblock([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      pty.write_all("z");
    });
    EXPECT_EQ(kbd_read(), 27);
    unblock.join();
    EXPECT_EQ(read_keys(5), (std::vector<int>{'[', '1', '5', '~', 'z'}));
    // Nothing typed is echoed back to the terminal.
    EXPECT_EQ(pty.read_for(100), "");
    console_close();
    console_close();  // twice is harmless
    const termios after = pty.slave_settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  }
  close(slave);
}

TEST(ConsoleSignals, EachSignalIsOneEscAndWakesAWaitingRead) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  StdinFrom in(p[0]);
  close(p[0]);
  ASSERT_EQ(console_open(), 0);
  raise(SIGTERM);
  EXPECT_EQ(kbd_hit(), 1);
  EXPECT_EQ(kbd_read(), 27);
  EXPECT_EQ(kbd_hit(), 0);

  // kbd_read blocks (the pipe is open, nothing typed) until the signal.
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(getpid(), SIGHUP);
  });
  const double c0 = cpu_seconds();
  EXPECT_EQ(kbd_read(), 27);
  sender.join();
  EXPECT_LT(cpu_seconds() - c0, 0.05);
  close(p[1]);
}

// Runs `body` in a child whose standard output is `screen_fd`; `go` is the
// read end of a pipe the child may wait on. The child's exit status.
template <typename F>
int screen_child(int screen_fd, int go, int go_write, F body) {
  const pid_t child = fork();
  if (child == 0) {
    dup2(screen_fd, STDOUT_FILENO);
    close(screen_fd);
    close(go_write);
    body(go);
    std::exit(0);  // the screen's text leaves at exit, as the programs end
  }
  return child;
}

// Waits for a byte on `go`.
void wait_for(int go) {
  char c;
  while (read(go, &c, 1) < 0 && errno == EINTR) {}
}

TEST(ConsoleScreen, ATerminalGetsEachLineAsItEndsAndTheRestAtTheNextSleep) {
  ptytest::Pty pty;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const int slave = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw = pty.slave_settings();
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  const pid_t child = screen_child(slave, go[0], go[1], [](int g) {
    screen_write("one ");
    screen_write("line\n");
    screen_write("half");
    wait_for(g);
    kit_sleep(0);
    wait_for(g);
    screen_write("a\x1b[2Jb\n");
  });
  close(slave);
  close(go[0]);
  EXPECT_EQ(pty.read_for(500), "one line\n");
  ASSERT_EQ(write(go[1], "x", 1), 1);
  EXPECT_EQ(pty.read_for(500), "half");
  ASSERT_EQ(write(go[1], "x", 1), 1);
  EXPECT_EQ(pty.read_for(500), "a^[[2Jb\n");  // no control sequence reaches it
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ConsoleScreen, AnyOtherScreenGetsEverythingInOrderBySleepAndExit) {
  int out[2], go[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(go), 0);
  // Texts of every size: short runs, one longer than the screen's buffer, a
  // formatted text longer than a terminal's cut, and bytes left unchanged.
  std::string want = "before the sleep";
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < 200; ++i)
    pieces.emplace_back(i % 97 + 1, static_cast<char>('a' + i % 26));
  pieces.emplace_back(20000, 'L');
  for (const std::string& p : pieces) want += p;
  const std::string formatted(3000, 'F');
  want += "x" + formatted + "\x1b[1m\n";
  const pid_t child = screen_child(out[1], go[0], go[1], [&](int g) {
    screen_write("before the sleep");
    kit_sleep(0);
    wait_for(g);
    for (const std::string& p : pieces) screen_write(p);
    screen_putc('x');
    screen_printf("%s", formatted.c_str());
    screen_write("\x1b[1m\n");
  });
  close(out[1]);
  close(go[0]);
  std::string got(16, '\0');
  std::size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = read(out[0], got.data() + have, got.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, "before the sleep");  // out before the child goes on
  ASSERT_EQ(write(go[1], "x", 1), 1);
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the screen's text differs from what was written";
  close(out[0]);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ConsoleScreen, TextAScreenCannotTakeIsLostAndTheProgramGoesOn) {
  // A screen whose reader has gone, and one that is never read and would
  // block: what cannot go is dropped, nothing waits on it, and the program
  // ends as it would have.
  for (const bool reader_gone : {true, false}) {
    SCOPED_TRACE(reader_gone ? "reader gone" : "never read, would block");
    int out[2], go[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(go), 0);
    if (reader_gone) close(out[0]);
    if (!reader_gone) { ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0); }
    const pid_t child = screen_child(out[1], go[0], go[1], [](int) {
      alarm(10);  // a screen write that waited would end the child by this
      if (console_open() != 0) std::exit(2);
      const std::string run(300, 'r');
      for (int i = 0; i < 2000; ++i) {
        screen_write(run);
        if (i % 100 == 0) kit_sleep(0);
      }
      screen_write(std::string(20000, 'L'));
      screen_printf("%s\n", std::string(3000, 'F').c_str());
      console_close();
    });
    close(out[1]);
    close(go[0]);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    if (!reader_gone) close(out[0]);
  }
}

TEST(ConsoleSignals, AScreenThatGoesAwayDoesNotEndTheProgram) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  StdinFrom in(p[0]);
  ASSERT_EQ(console_open(), 0);
  int screen[2];
  ASSERT_EQ(pipe(screen), 0);
  close(screen[0]);  // nobody reads the screen any more
  EXPECT_EQ(write(screen[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(screen[1]);
  console_close();
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);  // put back as found
  close(p[0]);
  close(p[1]);
}

TEST(ConsoleSignals, ASignalNotYetTakenAsAKeyDoesNotKeepPollingAwake) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  StdinFrom in(p[0]);
  close(p[0]);
  ASSERT_EQ(console_open(), 0);
  raise(SIGTERM);
  // A loop that only watches the clock leaves the ESC waiting; it must still
  // sleep between ticks.
  const double c0 = cpu_seconds(), w0 = wall_seconds();
  const uint32_t start = tick_count();
  while (tick_count() - start < 10) {}
  EXPECT_LT((cpu_seconds() - c0) / (wall_seconds() - w0), 0.05);
  EXPECT_EQ(kbd_read(), 27);
  close(p[1]);
}

TEST(ConsoleSignals, TheThirdSignalRestoresTheTerminalAndExits) {
  ptytest::Pty pty;
  const termios before = pty.slave_settings();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int slave = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    dup2(slave, STDIN_FILENO);
    if (console_open() != 0) _exit(1);
    raise(SIGINT);
    raise(SIGINT);
    if (pty.slave_settings().c_lflag & ECHO) _exit(2);  // still raw after two
    raise(SIGINT);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  EXPECT_EQ(pty.slave_settings().c_lflag, before.c_lflag);
}

// Set in the child before the signal: where the last words report, and the
// terminal they look at.
int last_words_pipe = -1;
int last_words_tty = -1;

void report_last_words() {
  termios now{};
  tcgetattr(last_words_tty, &now);
  const char said = (now.c_lflag & ECHO) ? 'R' : 'r';  // R: the terminal was back first
  [[maybe_unused]] const ssize_t n = write(last_words_pipe, &said, 1);
}

TEST(ConsoleSignals, ASignalThatEndsTheProcessPutsTheTerminalBackThenHasTheLastWords) {
  struct Case {
    std::vector<int> signals;
    bool signalled;  // ended by the last signal itself, not by an exit status
  };
  const Case cases[] = {{{SIGINT, SIGINT, SIGINT}, false},
                        {{SIGQUIT}, true},
                        {{SIGUSR1}, true},
                        {{SIGXFSZ}, true},
                        {{SIGSEGV}, true},
                        {{SIGABRT}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signals.front());
    ptytest::Pty pty;
    const termios before = pty.slave_settings();
    int said[2];
    ASSERT_EQ(pipe(said), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      const int slave = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
      dup2(slave, STDIN_FILENO);
      last_words_pipe = said[1];
      last_words_tty = slave;
      if (console_open() != 0) _exit(1);
      console_set_last_words(report_last_words);
      for (int sig : c.signals) raise(sig);
      _exit(3);
    }
    close(said[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    char words[4] = {};
    EXPECT_EQ(read(said[0], words, sizeof words), 1);
    EXPECT_EQ(words[0], 'R');
    close(said[0]);
    if (c.signalled) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signals.back()) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.signals.back()) << status;
    }
    EXPECT_EQ(pty.slave_settings().c_lflag, before.c_lflag);
  }
}

TEST(ConsoleSignals, ASignalIgnoredAtTheStartStaysIgnored) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGUSR2, SIG_IGN);
    if (console_open() != 0) _exit(1);
    raise(SIGUSR2);
    console_close();
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
}

}  // namespace
