// SPDX-License-Identifier: MIT
// The serial kit's termios back-end (line_tty.cpp) and its port model on
// real pseudo-terminals: the slave is COM2 through a link in a scratch
// directory, the master is the far end.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kits/serial/line_tty.h"
#include "kits/serial/serial_kit.h"
#include "tests/support/pty_fixture.h"

namespace {

using ptytest::cpu_seconds;
using ptytest::wall_seconds;

constexpr int16_t kCom2 = 1;

int16_t open_com2(int32_t baud = 2400) {
  return port_open(kCom2, 3, kRxRingSize, kTxRingSize, baud, 0, 1, 8, 1, 1);
}

// Collects what arrives until `want` bytes came or `seconds` passed.
std::string receive(std::size_t want, double seconds) {
  std::string got;
  const double until = wall_seconds() + seconds;
  while (got.size() < want && wall_seconds() < until) {
    const int16_t v = port_getc_wait(kCom2, 18);
    if (v >= 0) got.push_back(static_cast<char>(v));
  }
  return got;
}

class SerialPty : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(symlink(pty.slave_path().c_str(), "COM2"), 0); }
  void TearDown() override { port_close(kCom2); }
  testsupport::ScratchDir dir;
  ptytest::Pty pty;
};

TEST_F(SerialPty, RefusalsGiveTheirCodesAndOneLineNamingTheDevice) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    int16_t port;
    int32_t baud;
    int16_t expected;
    const char* message;  // part of the line on standard error; "" for none
  };
  int holder = -1;
  const Case cases[] = {
      {"port below 0", [] {}, -1, 2400, kPortBadNumber, ""},
      {"port above 34", [] {}, 35, 2400, kPortBadNumber, ""},
      {"38400 as a 16-bit number", [] {}, kCom2, -27136, kPortBadArgument, ""},
      {"speed below 10", [] {}, kCom2, 9, kPortBadArgument, ""},
      {"speed above 115200", [] {}, kCom2, 115201, kPortBadArgument, ""},
      {"missing device",
       [] {
         unlink("COM2");
         EXPECT_EQ(0, symlink("/nonexistent/tty", "COM2"));
       },
       kCom2, 2400, kPortCannotOpen, "COM2 -> /nonexistent/tty: No such file or directory"},
      {"not a terminal",
       [] {
         unlink("COM2");
         close(open("COM2", O_CREAT | O_WRONLY, 0644));
       },
       kCom2, 2400, kPortCannotOpen, "COM2: not a terminal device"},
      {"locked by another holder",
       [&] {
         holder = open("COM2", O_RDWR | O_NOCTTY | O_NONBLOCK);
         flock(holder, LOCK_EX);
       },
       kCom2, 2400, kPortCannotOpen, ": in use by another program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink("COM2");
    ASSERT_EQ(symlink(pty.slave_path().c_str(), "COM2"), 0);
    c.setup();
    int16_t r = 0;
    const std::string err = ptytest::capture_stderr(
        [&] { r = port_open(c.port, 3, kRxRingSize, kTxRingSize, c.baud, 0, 1, 8, 1, 1); });
    EXPECT_EQ(r, c.expected);
    if (*c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    if (holder >= 0) close(holder);
    holder = -1;
  }
}

// With no COM<n> link here the device /dev/ttyS<n-1> is taken: its refusal
// says that the link was looked for first.
TEST_F(SerialPty, ADeviceTakenForAMissingLinkSaysSo) {
  int n = 33;
  while (n < 63 && access(("/dev/ttyS" + std::to_string(n)).c_str(), F_OK) == 0) ++n;
  const std::string device = "/dev/ttyS" + std::to_string(n);
  const std::string err = ptytest::capture_stderr(
      [&] { EXPECT_EQ(tty_open(device.c_str(), 2400, 0, 1, 8, true, true), kPortCannotOpen); });
  EXPECT_EQ(err, "line_tty_test: serial port " + device + " (no COM" + std::to_string(n + 1) +
                     " in the current directory): No such file or directory\n");
}

TEST_F(SerialPty, ALineLeftExclusiveWithoutALockHolderIsNamedSo) {
  // A session killed while another program kept the device open leaves it
  // exclusive; an ordinary user is then refused, and told why.
  if (geteuid() != 0) { GTEST_SKIP() << "needs root to open as another user"; }
  ASSERT_EQ(chmod(pty.slave_path().c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const int exclusive = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(exclusive, 0);
  ASSERT_EQ(ioctl(exclusive, TIOCEXCL), 0);
  struct Case {
    bool locked;
    const char* expected;
    bool hint;
  };
  for (const Case c : {Case{false, "in use by another program", true},
                       Case{true, "in use by another program", false}}) {
    SCOPED_TRACE(c.locked);
    if (c.locked) { ASSERT_EQ(flock(exclusive, LOCK_EX | LOCK_NB), 0); }
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(pipe_fds[1], STDERR_FILENO);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      _exit(open_com2() == kPortCannotOpen ? 0 : 1);
    }
    close(pipe_fds[1]);
    std::string err;
    char buf[512];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
      err.append(buf, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    EXPECT_EQ(err.find("no program holds its lock") != std::string::npos, c.hint) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
  close(exclusive);
}

TEST_F(SerialPty, SecondOpenIsRefusedAndClosedPortReportsNotOpen) {
  ASSERT_EQ(open_com2(), 0);
  std::string err = ptytest::capture_stderr([] { EXPECT_EQ(open_com2(), kPortCannotOpen); });
  EXPECT_NE(err.find("COM2"), std::string::npos);
  EXPECT_EQ(port_getc(0), kPortNotOpen);  // COM1 was never opened
  EXPECT_EQ(port_close(kCom2), 0);

  EXPECT_EQ(port_getc(kCom2), kPortNotOpen);
  EXPECT_EQ(port_getc_wait(kCom2, 1), kPortNotOpen);
  EXPECT_EQ(port_putc(kCom2, 'x'), kPortNotOpen);
  EXPECT_EQ(port_puts(kCom2, "x", 13), kPortNotOpen);
  EXPECT_EQ(port_query(kCom2, kQueryRxEmpty), kPortNotOpen);
  EXPECT_EQ(port_enable(kCom2, 3), kPortNotOpen);
  EXPECT_EQ(port_flush(kCom2, 3), kPortNotOpen);
  EXPECT_EQ(port_set_dtr(kCom2, 0), kPortNotOpen);
  EXPECT_EQ(port_set_flow(kCom2, 30, 70, 1, 1), kPortNotOpen);
  EXPECT_EQ(port_restore(kCom2), kPortNotOpen);
  EXPECT_EQ(port_close(kCom2), kPortNotOpen);
  EXPECT_EQ(port_line_status(kCom2, 0, 7), 0);
  EXPECT_EQ(port_tx_free(kCom2), 0);
  EXPECT_EQ(port_getc(40), kPortBadNumber);
  EXPECT_EQ(port_define(34, 0x3e8, 12, 0x20, 4, 2, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(port_define(35, 0x3e8, 12, 0x20, 4, 2, 0, 0, 0, 0, 0), kPortBadNumber);
}

TEST_F(SerialPty, AClosedStandardOutputNeverBecomesTheLine) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(STDOUT_FILENO);
    if (open_com2() != 0) _exit(1);
    // Screen output now fails instead of reaching the modem.
    _exit(write(STDOUT_FILENO, "screen", 6) < 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(pty.read_for(100), "");
}

TEST_F(SerialPty, EveryByteValuePassesUnchangedBothWays) {
  ASSERT_EQ(open_com2(), 0);
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  ASSERT_TRUE(pty.write_all(all));
  EXPECT_EQ(receive(256, 5), all);

  for (int i = 0; i < 256; ++i) ASSERT_EQ(port_putc(kCom2, static_cast<int16_t>(i)), 0);
  port_tx_free(kCom2);  // the next kit call sends the burst
  EXPECT_EQ(pty.read_for(2000, 256), all);
  EXPECT_EQ(port_puts(kCom2, "ATZ", 13), 4);
  EXPECT_EQ(port_puts(kCom2, "AT", -2), 4);
  EXPECT_EQ(port_puts(kCom2, "", 0), 1);
  EXPECT_EQ(pty.read_for(500, 9), std::string("ATZ\rAT\r\n\0", 9));
}

TEST_F(SerialPty, QueuedBytesLeaveInPutsOrAtTheNextKitCall) {
  ASSERT_EQ(open_com2(), 0);
  // A command line leaves in port_puts itself: no kit call follows it, and
  // the far end reads it soon (with a short limit).
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string text = "ATDT555" + std::to_string(round);
    EXPECT_EQ(port_puts(kCom2, text.c_str(), 13), static_cast<int16_t>(text.size() + 1));
    EXPECT_EQ(pty.read_for(200, text.size() + 1), text + "\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 30));
  }
  // A burst larger than the ring, then a wait: whatever the full ring
  // refused is taken once the line drains, and the rest leaves in the wait.
  std::string big;
  for (int i = 0; i < 3 * kTxRingSize; ++i) big.push_back(static_cast<char>('a' + i % 26));
  std::string far;
  std::thread reader([&] { far = pty.read_for(3000, big.size()); });
  for (const char c : big) {
    while (port_putc(kCom2, c) == kPortTxFull) {}
  }
  EXPECT_EQ(port_getc_wait(kCom2, 2), kPortNoByte);
  reader.join();
  EXPECT_TRUE(far == big) << far.size() << " of " << big.size();
}

// Threads of this process, as /proc lists them.
long threads() {
  long n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Open descriptors of this process.
long open_descriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The kit runs on the program's own calls: opening, sending, waiting and
// closing start no thread, and the close leaves no descriptor behind but
// gives back the line's own.
TEST_F(SerialPty, TheKitStartsNoThreadAndCloseGivesBackTheLine) {
  const long descriptors = open_descriptors();
  const long before = threads();
  ASSERT_EQ(open_com2(115200), 0);
  EXPECT_EQ(open_descriptors(), descriptors + 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(port_puts(kCom2, "ATH", 13), 4);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(port_putc(kCom2, 'a'), 0);
    EXPECT_EQ(port_getc_wait(kCom2, 2), kPortNoByte);
    EXPECT_EQ(pty.read_for(500, 68), "ATH\r" + std::string(64, 'a'));
    EXPECT_EQ(threads(), before);
  }
  EXPECT_EQ(port_close(kCom2), 0);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(threads(), before);
}

TEST_F(SerialPty, AMegabyteWithoutPauseArrivesWhole) {
  ASSERT_EQ(open_com2(115200), 0);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  std::thread far([&] { pty.write_all(data); });
  // Let the far end fill the ring and the driver before anything is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(port_query(kCom2, kQueryRxEmpty), 0);
  std::string got;
  got.reserve(data.size());
  const double until = wall_seconds() + 60;
  while (got.size() < data.size() && wall_seconds() < until) {
    const int16_t v = port_getc(kCom2);
    if (v >= 0) got.push_back(static_cast<char>(v));
  }
  far.join();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(SerialPty, RunsReadAndWrittenPassWholeAndInOrder) {
  ASSERT_EQ(open_com2(115200), 0);
  // A frame queued in one call leaves with no further kit call.
  std::vector<uint8_t> frame(1029);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13);
  ASSERT_EQ(port_write(kCom2, frame.data(), static_cast<int16_t>(frame.size())), 1029);
  EXPECT_EQ(pty.read_for(500, frame.size()), std::string(frame.begin(), frame.end()));

  // A far end that does not read: runs fill the driver, then the ring, and
  // the rest is refused; everything queued arrives in order.
  std::string queued;
  for (int i = 0; i < 4096; ++i) {
    const int16_t n = port_write(kCom2, frame.data(), static_cast<int16_t>(frame.size()));
    if (n == kPortTxFull) break;
    ASSERT_GT(n, 0);
    queued.append(frame.begin(), frame.begin() + n);
  }
  EXPECT_EQ(port_write(kCom2, frame.data(), 1), kPortTxFull);
  std::string far;
  std::thread reader([&] { far = pty.read_for(3000, queued.size()); });
  const double until = wall_seconds() + 10;
  while (port_query(kCom2, kQueryTxEmpty) == 0 && wall_seconds() < until) {}
  reader.join();
  EXPECT_TRUE(far == queued) << far.size() << " of " << queued.size();

  // A megabyte of lines taken in runs that end at each CR.
  std::string data;
  while (data.size() < (1u << 20))
    data += "a line of text with its number " + std::to_string(data.size()) + "\r\n";
  std::thread writer([&] { pty.write_all(data); });
  std::string got;
  got.reserve(data.size());
  bool runs_end_at_cr = true;
  const double end = wall_seconds() + 60;
  while (got.size() < data.size() && wall_seconds() < end) {
    uint8_t run[100];
    const int16_t n = port_read(kCom2, run, sizeof run, 13);
    if (n == kPortNoByte) {
      const int16_t v = port_getc_wait(kCom2, 1);
      if (v >= 0) got.push_back(static_cast<char>(v));
      continue;
    }
    ASSERT_GT(n, 0);
    for (int16_t i = 0; i + 1 < n; ++i) runs_end_at_cr = runs_end_at_cr && run[i] != 13;
    got.append(reinterpret_cast<char*>(run), static_cast<std::size_t>(n));
  }
  writer.join();
  EXPECT_TRUE(runs_end_at_cr);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(SerialPty, TransmitRingFillsRefusesThenDrainsInOrder) {
  ASSERT_EQ(open_com2(), 0);
  EXPECT_EQ(port_tx_free(kCom2), kTxRingSize);
  EXPECT_EQ(port_query(kCom2, kQueryTxEmpty), 1);
  // The far end does not read: the driver fills, then the ring.
  std::string queued;
  for (int i = 0; i < 1 << 20; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    const int16_t r = port_putc(kCom2, c);
    if (r == kPortTxFull) break;
    ASSERT_EQ(r, 0);
    queued.push_back(c);
  }
  ASSERT_GE(queued.size(), kTxRingSize);
  ASSERT_LT(queued.size(), 1u << 20);
  EXPECT_EQ(port_putc(kCom2, 'z'), kPortTxFull);
  EXPECT_EQ(port_tx_free(kCom2), 0);
  EXPECT_EQ(port_query(kCom2, kQueryTxEmpty), 0);

  std::string far;
  std::thread reader([&] { far = pty.read_for(3000, queued.size()); });
  const double until = wall_seconds() + 10;
  while (port_query(kCom2, kQueryTxEmpty) == 0 && wall_seconds() < until) {}
  reader.join();
  EXPECT_EQ(port_query(kCom2, kQueryTxEmpty), 1);
  EXPECT_EQ(port_tx_free(kCom2), kTxRingSize);
  EXPECT_TRUE(far == queued) << far.size() << " of " << queued.size();
}

TEST_F(SerialPty, MasterClosedReadsAsCarrierLostAndPollingStaysIdle) {
  ASSERT_EQ(open_com2(), 0);
  EXPECT_EQ(port_line_status(kCom2, 0, 7), 1);
  EXPECT_EQ(port_query(kCom2, kQueryCtsHeld), 0);
  ASSERT_TRUE(pty.write_all("NO CARRIER\r\n"));
  EXPECT_EQ(receive(12, 5), "NO CARRIER\r\n");
  pty.close_master();
  const double until = wall_seconds() + 2;
  while (port_line_status(kCom2, 0, 7) != 0 && wall_seconds() < until) {}
  EXPECT_EQ(port_line_status(kCom2, 0, 7), 0);

  // A receive pass on the dead line for a second: it must sleep, not spin.
  const double cpu0 = cpu_seconds(), wall0 = wall_seconds();
  while (wall_seconds() - wall0 < 1.0) {
    kbd_hit();
    EXPECT_EQ(port_getc(kCom2), kPortNoByte);
    tick_count();
  }
  EXPECT_LT(cpu_seconds() - cpu0, 0.1);
  // Sending into the void neither blocks nor fills up.
  for (int i = 0; i < 3 * kTxRingSize; ++i) ASSERT_EQ(port_putc(kCom2, 'x'), 0);
  EXPECT_EQ(port_query(kCom2, kQueryTxEmpty), 1);
  EXPECT_EQ(port_close(kCom2), 0);
}

TEST_F(SerialPty, IdlePollingSleepsYetSeesAByteAtOnce) {
  ASSERT_EQ(open_com2(), 0);
  const double cpu0 = cpu_seconds(), wall0 = wall_seconds();
  double best_delay = 1e9;
  for (int round = 0; round < 4; ++round) {
    std::atomic<double> sent_at{0};
    std::thread far([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      sent_at = wall_seconds();
      pty.write_all("x");
    });
    int16_t v = kPortNoByte;
    while ((v = port_getc(kCom2)) == kPortNoByte) {
      kbd_hit();
      tick_count();
    }
    const double seen_at = wall_seconds();
    far.join();
    EXPECT_EQ(v, 'x');
    best_delay = std::min(best_delay, seen_at - sent_at.load());
  }
  const double cpu = cpu_seconds() - cpu0, wall = wall_seconds() - wall0;
  EXPECT_LT(best_delay, 0.02);  // well inside one tick (55 ms)
  EXPECT_LT(cpu / wall, 0.05);
}

TEST_F(SerialPty, SettingsAreRawWhileOpenAndComeBackOnRestoreAndClose) {
  const termios before = pty.slave_settings();
  ASSERT_EQ(open_com2(), 0);
  termios t = pty.slave_settings();
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CREAD | CLOCAL | CRTSCTS),
            static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));

  EXPECT_EQ(port_set_flow(kCom2, 30, 70, 1, 1), 0);
  EXPECT_NE(pty.slave_settings().c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(port_query(kCom2, kQueryCtsHeld), 0);  // no modem lines: CTS counts as raised
  EXPECT_EQ(port_query(kCom2, kQueryXoffHeld), 0);
  EXPECT_EQ(port_query(kCom2, kQueryTxEnabled), 1);
  EXPECT_EQ(port_set_dtr(kCom2, 0), 0);
  EXPECT_EQ(port_set_rts(kCom2, 0), 0);
  EXPECT_EQ(port_set_flow(kCom2, 30, 70, 0, 0), 0);
  EXPECT_EQ(pty.slave_settings().c_cflag & CRTSCTS, 0u);

  auto same = [&](const termios& a) {
    EXPECT_EQ(a.c_iflag, before.c_iflag);
    EXPECT_EQ(a.c_oflag, before.c_oflag);
    EXPECT_EQ(a.c_lflag, before.c_lflag);
    EXPECT_EQ(a.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&a), cfgetospeed(&before));
  };
  // Restore keeps the open's raw settings (a dial retry follows it); close
  // gives the device its own back.
  EXPECT_EQ(port_restore(kCom2), 0);
  EXPECT_EQ(pty.slave_settings().c_lflag & (ECHO | ICANON), 0u);
  EXPECT_EQ(port_getc(kCom2), kPortNoByte);  // still open
  EXPECT_EQ(port_close(kCom2), 0);
  same(pty.slave_settings());
  // Unlocked: it opens again at once.
  EXPECT_EQ(open_com2(), 0);
}

TEST_F(SerialPty, ARetryAfterRestoreRunsAsTheFirstAttemptOnACookedDevice) {
  // The fixture's slave keeps a fresh terminal's cooked settings (echo,
  // canonical input, CR to LF): none of them may come back with a restore.
  const termios cooked = pty.slave_settings();
  ASSERT_NE(cooked.c_lflag & ICANON, 0u);
  ASSERT_EQ(open_com2(), 0);
  const termios first = pty.slave_settings();
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // hang_up between attempts: flow off, DTR and RTS dropped, restore.
    ASSERT_EQ(port_set_flow(kCom2, 30, 70, 1, 1), 0);
    ASSERT_EQ(port_set_flow(kCom2, 30, 70, 0, 0), 0);
    ASSERT_EQ(port_set_dtr(kCom2, 0), 0);
    ASSERT_EQ(port_set_rts(kCom2, 0), 0);
    ASSERT_EQ(port_restore(kCom2), 0);
    const termios t = pty.slave_settings();
    EXPECT_EQ(t.c_iflag, first.c_iflag);
    EXPECT_EQ(t.c_oflag, first.c_oflag);
    EXPECT_EQ(t.c_lflag, first.c_lflag);
    EXPECT_EQ(t.c_cflag, first.c_cflag);
    // The service's prompt without LF arrives as sent, and is not echoed.
    ASSERT_TRUE(pty.write_all("CONNECT 2400\rPassword: "));
    EXPECT_EQ(receive(23, 3), "CONNECT 2400\rPassword: ");
    EXPECT_EQ(port_puts(kCom2, "secret", 13), 7);
    EXPECT_EQ(pty.read_for(300), "secret\r");
  }
  EXPECT_EQ(port_close(kCom2), 0);
  EXPECT_EQ(pty.slave_settings().c_lflag, cooked.c_lflag);
}

TEST_F(SerialPty, NonBlockingSettingsDoNotReadAsAHangUp) {
  // Another program that sets the device raw with VMIN 0 while the session
  // has it: a read with nothing waiting then returns 0, which is not an end
  // of line. Restore puts back the session's own settings, not those.
  ASSERT_EQ(open_com2(), 0);
  const int slave = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  close(slave);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(port_getc(kCom2), kPortNoByte);
  EXPECT_EQ(port_line_status(kCom2, 0, 7), 1);
  ASSERT_EQ(port_restore(kCom2), 0);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(port_getc(kCom2), kPortNoByte);
  EXPECT_EQ(port_line_status(kCom2, 0, 7), 1);
  ASSERT_TRUE(pty.write_all("OK"));
  EXPECT_EQ(receive(2, 2), "OK");
  EXPECT_EQ(port_puts(kCom2, "AT", 13), 3);
  EXPECT_EQ(pty.read_for(500, 3), "AT\r");
}

TEST_F(SerialPty, SpeedsTheDriverTakesAreAcceptedStandardOrNot) {
  for (const int32_t baud : {10, 300, 1234, 2400, 14400, 115200}) {
    SCOPED_TRACE(baud);
    ASSERT_EQ(open_com2(baud), 0);
    ASSERT_EQ(port_close(kCom2), 0);
  }
}

TEST_F(SerialPty, FlushEmptiesTheRingAndTheDriver) {
  ASSERT_EQ(open_com2(), 0);
  ASSERT_TRUE(pty.write_all(std::string(100, 'q')));
  const double until = wall_seconds() + 2;
  while (port_query(kCom2, kQueryRxEmpty) == 1 && wall_seconds() < until) {}
  ASSERT_EQ(port_query(kCom2, kQueryRxEmpty), 0);
  EXPECT_EQ(port_flush(kCom2, 3), 0);
  EXPECT_EQ(port_query(kCom2, kQueryRxEmpty), 1);
  EXPECT_EQ(port_getc_wait(kCom2, 4), kPortNoByte);
  ASSERT_TRUE(pty.write_all("after"));
  EXPECT_EQ(receive(5, 2), "after");
}

}  // namespace
