// SPDX-License-Identifier: MIT
// hostsim driven over its pseudo-terminal as a terminal program would: the
// modem's commands and dialling, the second dialect, transfers with lrzsz
// on this side of the line, and the faults.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim/monotonic_clock.h"
#include "hostsim/scenario.h"
#include "tests/support/scratch_dir.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;

// The bytes hostsim generates for an offered file ("file NAME size N"), by
// hostsim's own generator.
std::string offered_pattern(size_t size) {
  ::OfferedFile file;
  file.size = static_cast<int64_t>(size);
  std::string out;
  ::offered_file_content(file, out);
  return out;
}

// hostsim --once on a fresh directory, and the terminal end of its line.
class Line : public ::testing::Test {
 protected:
  void start(const std::string& scenario) {
    dir_ = testsupport::make_temp_dir("hostsim-test");
    ASSERT_FALSE(dir_.empty());
    write_file(dir_ + "/scenario.txt", scenario);
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execl(HOSTSIM_PATH, HOSTSIM_PATH, "--once", "-d", dir_.c_str(), "-s",
            (dir_ + "/scenario.txt").c_str(), "-l", (dir_ + "/hostsim.log").c_str(), "-u",
            dir_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    struct stat st {};
    for (int i = 0; i < 100 && lstat((dir_ + "/COM2").c_str(), &st) != 0; ++i) usleep(50'000);
    fd_ = open((dir_ + "/COM2").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd_, 0);
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      // --once: closing the line ends hostsim.
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50'000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        ADD_FAILURE() << "hostsim did not end when the line was closed";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (HasFailure()) {
      std::printf("kept %s\n", dir_.c_str());
    } else {
      std::filesystem::remove_all(dir_);
    }
  }
  void send(const std::string& s) {
    ASSERT_EQ(write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Reads until `text` has arrived (true) or `ms` passed or the line ended.
  bool expect(const std::string& text, int ms = 5000) {
    const int64_t until = now_ms() + ms;
    while (got_.find(text) == std::string::npos) {
      const int64_t left = until - now_ms();
      if (left <= 0 || !fill(static_cast<int>(left))) return false;
    }
    got_.erase(0, got_.find(text) + text.size());
    return true;
  }
  // Reads what comes within `ms`; false once the line is dead.
  bool fill(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
  void connect_and_log_in() {
    send("ATDT555\r");
    ASSERT_TRUE(expect("CONNECT 2400\r\n"));
    send("@\r");
    ASSERT_TRUE(expect("login: "));
    send("ann\r");
    ASSERT_TRUE(expect("Password: "));
    send("pw\r");
  }
  // Runs an lrzsz program with this side of the line as its input and output.
  int run_lrzsz(std::vector<std::string> argv) {
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fd_, 0);
      dup2(fd_, 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string got_;
};

TEST_F(Line, ModemEchoesAnswersOkAndDialsAsTheScenarioSays) {
  start("dial busy no-carrier connect\ndial-delay 50\n");
  send("ATZ\r");
  EXPECT_TRUE(expect("ATZ\r\r\nOK\r\n"));
  send("ATE0\r");
  EXPECT_TRUE(expect("ATE0\r\r\nOK\r\n"));
  send("ATDT555\r");
  EXPECT_TRUE(expect("\r\nBUSY\r\n"));
  EXPECT_EQ(got_.find("ATDT"), std::string::npos) << "E0 ends the echo";
  send("ATDT555\r");
  EXPECT_TRUE(expect("\r\nNO CARRIER\r\n"));
  send("ATDT555\r");
  EXPECT_TRUE(expect("\r\nCONNECT 2400\r\n"));
  // On line, "+++" and a second of silence give command mode; ATH ends
  // the call and the modem answers commands again.
  send("@\r");
  ASSERT_TRUE(expect("login: "));
  send("+++");
  EXPECT_TRUE(expect("\r\nOK\r\n", 3000));
  send("ATH\r");
  EXPECT_TRUE(expect("\r\nOK\r\n"));
  send("AT\r");
  EXPECT_TRUE(expect("\r\nOK\r\n"));
}

TEST_F(Line, SecondDialectNamesItselfAndPagesWithB) {
  start(
      "dialect 2\ndial-delay 0\n"
      "listing L 1 dbases\nentry A.TXT | 02-Jan-1987 10:00 | a\nentry B.TXT | 01-Jan-1987 10:00 | "
      "b\n");
  connect_and_log_in();
  EXPECT_EQ(got_.find("(m/2)"), std::string::npos);  // consumed by expect above
  ASSERT_TRUE(expect("Your INBOX is empty.\r\n\r\nMAIN> "));
  send("MAIL\r");
  ASSERT_TRUE(expect("MAIL> "));
  send("list L\r");
  ASSERT_TRUE(expect("Next page (B) or EXIT: "));
  send("n\r");
  ASSERT_TRUE(expect("Next page (B) or EXIT: ")) << "n is not this dialect's paging key";
  send("b\r");
  ASSERT_TRUE(expect("B.TXT"));
  ASSERT_TRUE(expect("End of selection reached.\r\n\r\nDbases: "));
  send("/\r");
  EXPECT_TRUE(expect("MAIL> "));
  const std::string log = read_file(dir_ + "/hostsim.log");
  EXPECT_NE(log.find("MCI Mail (m/2)  Please login: "), std::string::npos);
}

TEST_F(Line, WrongPasswordIsRefusedAndTheLineDroppedAfterThreeTries) {
  start("login ann right\ndial-delay 0\n");
  send("ATDT555\r");
  ASSERT_TRUE(expect("CONNECT 2400\r\n"));
  send("A");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(expect("Please login: "));
    send("ann\r");
    ASSERT_TRUE(expect("Password: "));
    send("wrong\r");
    ASSERT_TRUE(expect("Sorry, incorrect name or password.\r\n"));
  }
  EXPECT_TRUE(expect("Goodbye.\r\n"));
  EXPECT_FALSE(fill(3000)) << "the line goes dead";
}

// With echo the service gives back each character as it takes it, before
// the line ends, the password too; an erase is undone on the screen.
TEST_F(Line, EchoGivesBackEachCharacterAsItIsTaken) {
  start("echo\ndial-delay 0\n");
  send("ATDT555\r");
  ASSERT_TRUE(expect("CONNECT 2400\r\n"));
  send("@\r");
  ASSERT_TRUE(expect("Please login: "));
  send("a");
  EXPECT_TRUE(expect("a", 2000)) << "echoed before the line ends";
  send("nx\x7fn\r");
  EXPECT_TRUE(expect("nx\b \bn\r\nPassword: "));
  send("pw\r");
  EXPECT_TRUE(expect("pw\r\n\r\nConnection initiated"));
}

// A password changes only with the old one given.
TEST_F(Line, PasswordChangesOnlyWithTheOldOne) {
  start("login ann right\ndial-delay 0\n");
  send("ATDT555\r");
  ASSERT_TRUE(expect("CONNECT 2400\r\n"));
  send("A");
  ASSERT_TRUE(expect("Please login: "));
  send("ann\r");
  ASSERT_TRUE(expect("Password: "));
  send("right\r");
  ASSERT_TRUE(expect("Command: "));
  send("password\r");
  ASSERT_TRUE(expect("Old password: "));
  send("wrong\r");
  EXPECT_TRUE(expect("\r\nIncorrect password; not changed.\r\nCommand: "));
  send("PASSWORD\r");
  ASSERT_TRUE(expect("Old password: "));
  send("right\r");
  ASSERT_TRUE(expect("New password: "));
  send("fresh\r");
  EXPECT_TRUE(expect("\r\nYour password is changed.\r\nCommand: "));
  EXPECT_NE(read_file(dir_ + "/hostsim.log").find("password changed"), std::string::npos);
}

TEST_F(Line, DownloadAndUploadGoThroughLrzsz) {
  start("dial-delay 0\nfile DATA.BIN size 2100\n");
  connect_and_log_in();
  ASSERT_TRUE(expect("Command: "));
  send("download DATA.BIN\r");
  ASSERT_TRUE(expect("Ok, sending DATA.BIN (2100 bytes) by XMODEM.\r\n"));
  got_.clear();
  // rx -c starts with "C": hostsim answers with 1K blocks and CRC-16.
  ASSERT_EQ(run_lrzsz({"rx", "-c", "got.bin"}), 0);
  const std::string got = read_file(dir_ + "/got.bin");
  ASSERT_EQ(got.size(), 2176u) << "two 1K blocks and a padded 128-byte block";
  EXPECT_EQ(got.substr(0, 2100), offered_pattern(2100));
  EXPECT_EQ(got.substr(2100), std::string(76, '\x1A'));
  // rx flushes the terminal as it ends, which can swallow its last ACK
  // (for the EOT) on a pseudo-terminal: give it again for sx.
  send("\x06");
  EXPECT_TRUE(expect("File DATA.BIN sent.\r\n", 15000));
  send("/\r");
  ASSERT_TRUE(expect("Command: "));

  write_file(dir_ + "/up.txt", got.substr(0, 700));
  send("upload ../up one.txt\r");
  ASSERT_TRUE(expect("Is ../up one.txt a text file (Y/N)? "));
  send("N\r");
  ASSERT_TRUE(expect("Ok, start your XMODEM transfer now.\r\n"));
  ASSERT_EQ(run_lrzsz({"sx", "up.txt"}), 0);
  // sx too flushes the terminal as it ends, perhaps with hostsim's answer.
  send("\r");
  EXPECT_TRUE(expect("Command: "));
  EXPECT_NE(read_file(dir_ + "/hostsim.log").find("File upone.txt received, 768 bytes."),
            std::string::npos);
  EXPECT_EQ(read_file(dir_ + "/upone.txt").substr(0, 700), got.substr(0, 700));
}

// Names from the line are refused before rx starts: an option (rx -Z would
// take its name from the sender) or an existing file.
TEST_F(Line, UploadNeverTakesAnOptionOrReplacesAFile) {
  start("dial-delay 0\n");
  write_file(dir_ + "/KEEP.TXT", "mine");
  connect_and_log_in();
  ASSERT_TRUE(expect("Command: "));
  send("upload -Z\r");
  ASSERT_TRUE(expect("Upload of -Z refused: not a file name.\r\n"));
  ASSERT_TRUE(expect("Command: "));
  send("upload KEEP.TXT\r");
  ASSERT_TRUE(expect("Upload of KEEP.TXT refused: a file of that name exists.\r\n"));
  ASSERT_TRUE(expect("Command: "));
  EXPECT_EQ(read_file(dir_ + "/KEEP.TXT"), "mine");
  EXPECT_EQ(read_file(dir_ + "/hostsim.log").find("rx started"), std::string::npos);
}

// A program killed while it held the line exclusively (TIOCEXCL) leaves
// nothing behind: the next program, an ordinary user like the first,
// opens COM2. Run as root, hostsim and both programs run as nobody (root
// may open an exclusive terminal anyway).
TEST(LineReuse, NextCallAfterAKilledExclusiveProgramOpens) {
  const std::string tmpl = testsupport::make_temp_dir("hostsim-excl");
  ASSERT_FALSE(tmpl.empty());
  chmod(tmpl.c_str(), 0777);
  const std::string com = tmpl + "/COM2";
  // Forks; the child becomes nobody when we are root and runs `body`.
  auto as_user = [](auto body) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(125);
      _exit(body());
    }
    return pid;
  };
  const pid_t hostsim = as_user([&] {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execl(HOSTSIM_PATH, HOSTSIM_PATH, "-d", tmpl.c_str(), "-l", "/dev/null", "-u", tmpl.c_str(),
          static_cast<char*>(nullptr));
    return 127;
  });
  struct stat st {};
  for (int i = 0; i < 100 && lstat(com.c_str(), &st) != 0; ++i) usleep(50'000);
  const pid_t first = as_user([&] {
    const int fd = open(com.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || ioctl(fd, TIOCEXCL) != 0) return 1;
    pause();
    return 0;
  });
  usleep(300'000);
  kill(first, SIGKILL);
  int status = 0;
  waitpid(first, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the first program could not take the line";
  usleep(300'000);
  const pid_t next = as_user([&] { return open(com.c_str(), O_RDWR | O_NOCTTY) >= 0 ? 0 : errno; });
  waitpid(next, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "COM2 refused after the killed program: " << std::strerror(WEXITSTATUS(status));
  kill(hostsim, SIGTERM);
  waitpid(hostsim, &status, 0);
  std::filesystem::remove_all(tmpl);
}

TEST_F(Line, SilentServiceSaysNothingAfterConnect) {
  start("dial-delay 0\nfault silent\n");
  send("ATDT555\r");
  ASSERT_TRUE(expect("CONNECT 2400\r\n"));
  send("@\r\r");
  EXPECT_TRUE(fill(1500));
  EXPECT_EQ(got_, "");
}

TEST_F(Line, DropAfterBytesKillsTheLineMidOutput) {
  start("dial-delay 0\nfault drop-after 40\n");
  send("ATDT555\r");
  ASSERT_TRUE(expect("CONNECT 2400\r\n"));
  got_.clear();
  send("@\r");
  while (fill(3000)) {}
  EXPECT_EQ(got_.size(), 40u);
}

TEST_F(Line, NoiseFollowsLineEndsAndReplaysWithItsSeed) {
  start("dial-delay 0\nnoise 100 7\n");
  send("ATDT555\r");
  ASSERT_TRUE(expect("CONNECT 2400\r\n"));
  send("@\r");
  ASSERT_TRUE(expect("login: "));
  // A burst of one to three bytes after each line end, the same for the
  // same seed; the modem's own results stay clean.
  const std::string log = read_file(dir_ + "/hostsim.log");
  EXPECT_NE(log.find("> \\r\\nCONNECT 2400\\r\\n\n"), std::string::npos);
  EXPECT_NE(log.find("> \\r\\n\\xC0MCI network: port 12 connected\\r\\n\\x8ER\\x12\n"),
            std::string::npos);
  EXPECT_NE(log.find("> \\r\\n\\xE2H\\x14Please login: \n"), std::string::npos);
}

}  // namespace
