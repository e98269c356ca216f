// SPDX-License-Identifier: MIT
// The real sessionrun program on a pseudo-terminal through a COM2 link.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <limits.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/printer/pcx_maker.h"
#include "tests/support/program_start.h"
#include "tests/support/pty_fixture.h"

namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// How the program is started: its keyboard, its standard output
// (stdout.txt, or a descriptor of the test's), and the standard descriptors
// left closed.
struct Start {
  int screen_fd = -1;
  std::vector<int> closed;
  const char* keyboard = "/dev/null";
};

// Starts sessionrun in the current directory with standard error to
// stderr.txt, and no core file.
pid_t spawn_sessionrun(const std::vector<std::string>& args, const Start& start = {}) {
  std::vector<std::string> words{SESSIONRUN_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  testsupport::ProgramStreams streams;
  streams.in = start.keyboard;
  streams.out = "stdout.txt";
  streams.out_fd = start.screen_fd;
  streams.err = "stderr.txt";
  streams.closed = start.closed;
  return testsupport::start_program(words, streams);
}

Outcome wait_sessionrun(pid_t child) {
  Outcome run;
  run.exit_code = testsupport::wait_exit_code(child);
  run.out = testsupport::read_file("stdout.txt");
  run.err = testsupport::read_file("stderr.txt");
  unlink("stdout.txt");
  unlink("stderr.txt");
  return run;
}

// Runs sessionrun to its end with standard input from `keyboard`;
// `signal_after_ms` >= 0 sends `signals` (SIGTERM unless given) that long
// after the start, one right after the other.
Outcome run_sessionrun(const std::vector<std::string>& args, int signal_after_ms = -1,
                       std::vector<int> signals = {SIGTERM}, const char* keyboard = "/dev/null") {
  Start start;
  start.keyboard = keyboard;
  const pid_t child = spawn_sessionrun(args, start);
  if (signal_after_ms >= 0) {
    usleep(static_cast<useconds_t>(signal_after_ms) * 1000);
    for (int sig : signals) kill(child, sig);
  }
  return wait_sessionrun(child);
}

// The far end of "c AT OK": once "AT" and CR arrive, sends `reply`. False
// when the program never asked.
bool answer_at(const ptytest::Pty& line, const std::string& reply) {
  std::string got;
  const double until = ptytest::wall_seconds() + 20;
  while (got.find("AT\r") == std::string::npos) {
    if (ptytest::wall_seconds() > until) return false;
    got += line.read_for(100);
  }
  return line.write_all(reply);
}

// What a hostile far end answers: window title, clipboard write, screen
// clear and cursor report requests, and a statement of the front end's
// language, then the awaited OK.
const std::string kHostileReply =
    "\x1b]0;OWNED\x07\x1b]52;c;b3duZWQ=\x07\x1b[2J\x1b[6n"
    "put \"INJECTED BY THE FAR END\" into fld \"status\"\r\nOK\r\n";

std::string fd_target(pid_t pid, int fd) {
  char link[PATH_MAX] = {};
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : "(closed)";
}

bool exists(const char* name) { return access(name, F_OK) == 0; }

void write_text(const char* name, const std::string& text) {
  FILE* f = std::fopen(name, "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

const std::vector<std::string> kFrontEnd = {"1", "2400", "2", "1", "x", "y", "First", "Last"};

constexpr const char* kShownForEmptyScript =
    "The Larkvane:  MCI Mail session initializing...\n"
    "Press ESC to abort at any time.\n"
    "Port 2 open at 2400 Baud\n"
    "Dialing... "
    "\nDisconnecting...\n"
    "\nReturning to The Larkvane...\r";

class SessionrunPty : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(symlink(pty.slave_path().c_str(), "COM2"), 0); }
  testsupport::ScratchDir dir;
  ptytest::Pty pty;
};

TEST_F(SessionrunPty, EmptyScriptShowsTheTextsReportsAbortedAndPutsTheLineBack) {
  write_text("script.bed", "");
  const termios before = pty.slave_settings();
  const Outcome run = run_sessionrun(kFrontEnd);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, kShownForEmptyScript);
  EXPECT_EQ(run.err,
            "sessionrun: script.bed holds no command line to run; the session counts as aborted\n");
  EXPECT_NE(testsupport::read_file("script.res").find("put \"aborted,\" into feedback"),
            std::string::npos);
  EXPECT_TRUE(exists("Session.TMP"));
  const termios after = pty.slave_settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
}

TEST_F(SessionrunPty, RefusedStartsExitWithTheirCodeShowingNothingButTheReason) {
  write_text("script.bed", "");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    const char* err_part;
  };
  const Case cases[] = {
      {"speed 38400 is -27136",
       {"1", "38400", "2", "1", "x", "y", "First", "Last"},
       7,
       "sessionrun: line speed 38400: not supported (sessions run at 300 to 32767 bit/s, such as "
       "2400, 9600 or 19200)\n"},
      {"port 5 has no row",
       {"1", "2400", "5", "1", "x", "y", "First", "Last"},
       1,
       "sessionrun: COM port 5: not supported (the ports are 1 to 4)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = run_sessionrun(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err_part);
    EXPECT_FALSE(exists("script.res"));
    EXPECT_FALSE(exists("Session.TMP"));
  }
}

TEST_F(SessionrunPty, ADeviceLockedByAnotherProcessExitsThree) {
  write_text("script.bed", "");
  const int holder = open("COM2", O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  const Outcome run = run_sessionrun(kFrontEnd);
  close(holder);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("COM2"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_FALSE(exists("script.res"));
}

// The UUCP lock other terminal programs keep for the line: /var/lock/LCK..
// and the device's name below /dev, / as _.
std::string uucp_lock_of(const std::string& device) {
  std::string name = device.substr(std::string("/dev/").size());
  std::replace(name.begin(), name.end(), '/', '_');
  return "/var/lock/LCK.." + name;
}

std::string pid_text(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(pid));
  return text;
}

// A line another program holds by its UUCP lock is refused, naming the
// holder; a lock left by a process that is gone is taken over, in the same
// form, and removed at the end.
TEST_F(SessionrunPty, TheUucpLockOfTheLineIsHonouredAndKept) {
  const std::string lock = uucp_lock_of(pty.slave_path());
  write_text(lock.c_str(), pid_text(getpid()));  // a live program: this test
  write_text("script.bed", "c AT OK\ne  \n");
  const Outcome refused = run_sessionrun(kFrontEnd);
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "sessionrun: serial port COM2 -> " + pty.slave_path() +
                             ": in use by process " + std::to_string(getpid()) + " (its lock " +
                             lock + ")\n");
  EXPECT_FALSE(exists("script.res"));
  EXPECT_EQ(testsupport::read_file(lock.c_str()), pid_text(getpid())) << "not ours to remove";

  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  write_text(lock.c_str(), pid_text(gone));
  const pid_t child = spawn_sessionrun(kFrontEnd);
  const bool asked = answer_at(pty, "");  // the line is open: the lock is the session's
  const std::string held = testsupport::read_file(lock.c_str());
  pty.write_all("OK\r\n");
  const Outcome run = wait_sessionrun(child);
  ASSERT_TRUE(asked);
  EXPECT_EQ(held, pid_text(child));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(testsupport::read_file("script.res"), "put \"OK,\" into feedback\r\n");
  EXPECT_FALSE(exists(lock.c_str()));

  // An open refused after the lock was taken (the device held by flock)
  // gives the lock back.
  const int holder = open("COM2", O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  EXPECT_EQ(run_sessionrun(kFrontEnd).exit_code, 3);
  close(holder);
  EXPECT_FALSE(exists(lock.c_str()));
  unlink(lock.c_str());
}

TEST_F(SessionrunPty, SigtermEndsAPauseLikeTheAbortKey) {
  write_text("script.bed", "p 100\r\n");
  const double w0 = ptytest::wall_seconds();
  const Outcome run = run_sessionrun(kFrontEnd, 2500);
  EXPECT_LT(ptytest::wall_seconds() - w0, 10.0);  // not the 100 passes of the pause
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Returning to The Larkvane"), std::string::npos);
  EXPECT_NE(testsupport::read_file("script.res").find("put \"aborted,\" into feedback"),
            std::string::npos);
  EXPECT_EQ(run.err, "sessionrun: script line 1 \"p 100\": stopped by SIGTERM\n");
}

// Started with standard descriptors closed, as a front end may start it:
// /dev/null takes their place, so the session files never become the
// screen, and what the far end sends (shown on the screen) never reaches
// script.res.
TEST_F(SessionrunPty, ClosedStandardDescriptorsNeverBecomeTheSessionFiles) {
  write_text("script.bed", "c AT OK\ne  \n");
  const std::vector<std::vector<int>> cases = {{STDOUT_FILENO}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE(closed.size());
    const pid_t child = spawn_sessionrun(kFrontEnd, {-1, closed});
    const bool asked = answer_at(pty, kHostileReply);
    // The session files are open by now.
    for (int fd : closed) EXPECT_EQ(fd_target(child, fd), "/dev/null") << fd;
    const Outcome run = wait_sessionrun(child);
    ASSERT_TRUE(asked);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(testsupport::read_file("script.res"), "put \"OK,\" into feedback\r\n");
    EXPECT_NE(testsupport::read_file("Session.TMP").find("INJECTED BY THE FAR END"),
              std::string::npos);
  }
}

// On a terminal screen no control sequence from the line gets through: ESC
// is shown as "^[". Session.TMP keeps the bytes as received.
TEST_F(SessionrunPty, TerminalScreenShowsTheFarEndsEscAsText) {
  write_text("script.bed", "c AT OK\ne  \n");
  ptytest::Pty screen;
  const int screen_fd = open(screen.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(screen_fd, 0);
  const pid_t child = spawn_sessionrun(kFrontEnd, {screen_fd, {}});
  close(screen_fd);
  std::string shown;
  const bool asked = answer_at(pty, kHostileReply);
  const Outcome run = wait_sessionrun(child);
  shown += screen.read_for(300);
  ASSERT_TRUE(asked);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(shown.find("^[]0;OWNED^[]52;c;b3duZWQ=^[[2J^[[6nput \"INJECTED"), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_NE(shown.find("Returning to The Larkvane"), std::string::npos);
  const std::string received = testsupport::read_file("Session.TMP");
  EXPECT_NE(received.find("\x1b]0;OWNED\x1b]52;c;b3duZWQ=\x1b[2J\x1b[6n"), std::string::npos);
}

// Any other screen (here a pipe) gets the bytes as the design shows them.
TEST_F(SessionrunPty, PipeScreenGetsTheBytesUnchanged) {
  write_text("script.bed", "c AT OK\ne  \n");
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = spawn_sessionrun(kFrontEnd, {pipe_fds[1], {}});
  close(pipe_fds[1]);
  const bool asked = answer_at(pty, kHostileReply);
  std::string shown;
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
    shown.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  const Outcome run = wait_sessionrun(child);
  ASSERT_TRUE(asked);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(shown.find("\x1b]0;OWNED\x1b]52;c;b3duZWQ=\x1b[2J\x1b[6nput"), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("^["), std::string::npos);
}

// However a signal ends the session, script.res holds every statement made
// and exactly one feedback line, and the keyboard's terminal is put back.
struct Ending {
  const char* what;
  std::vector<int> signals;
  int status;  // exit code, or 1000 + the signal that ended the process;
               // 0: 128 + whichever stop request came last
};

class SessionrunEnding : public SessionrunPty, public ::testing::WithParamInterface<Ending> {};

TEST_P(SessionrunEnding, KeepsEveryStatementOneFeedbackAndTheTerminal) {
  const Ending& e = GetParam();
  ptytest::Pty keyboard;
  write_text("script.bed", "h put \"x\" into y\r\np 1000\r\n");
  const termios before = keyboard.slave_settings();
  const Outcome run = run_sessionrun(kFrontEnd, 2400, e.signals, keyboard.slave_path().c_str());
  if (e.status != 0) {
    EXPECT_EQ(run.exit_code, e.status) << run.err;
  } else {
    EXPECT_TRUE(run.exit_code == 128 + SIGHUP || run.exit_code == 128 + SIGINT ||
                run.exit_code == 128 + SIGTERM)
        << run.exit_code;
  }
  EXPECT_EQ(testsupport::read_file("script.res"),
            "put \"x\" into y\r\nput \"aborted,\" into feedback\r\n");
  const termios after = keyboard.slave_settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cc[VQUIT], before.c_cc[VQUIT]);
  EXPECT_FALSE(exists(uucp_lock_of(pty.slave_path()).c_str())) << "the line's lock is gone";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SessionrunEnding,
    ::testing::Values(
        Ending{"ThirdStopRequest", {SIGTERM, SIGINT, SIGHUP}, 0},
        Ending{"Quit", {SIGQUIT}, 1000 + SIGQUIT}, Ending{"Alarm", {SIGALRM}, 1000 + SIGALRM},
        Ending{"User1", {SIGUSR1}, 1000 + SIGUSR1}, Ending{"User2", {SIGUSR2}, 1000 + SIGUSR2},
        // The file-size limit's signal is ignored: a
        // write past it fails instead.
        Ending{"FileTooLarge", {SIGXFSZ, SIGTERM, SIGINT, SIGHUP}, 0},
        Ending{"Segv", {SIGSEGV}, 1000 + SIGSEGV}, Ending{"Bus", {SIGBUS}, 1000 + SIGBUS},
        Ending{"Fpe", {SIGFPE}, 1000 + SIGFPE}, Ending{"Ill", {SIGILL}, 1000 + SIGILL},
        Ending{"Abort", {SIGABRT}, 1000 + SIGABRT}),
    [](const ::testing::TestParamInfo<Ending>& i) { return std::string(i.param.what); });

TEST_F(SessionrunPty, AResultFileThatCannotBeWrittenIsSaidOnce) {
  write_text("script.bed", "h put \"x\" into y\r\nh put \"z\" into y\r\n");
  ASSERT_EQ(symlink("/dev/full", "script.res"), 0);
  const Outcome run = run_sessionrun(kFrontEnd);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err,
            "sessionrun: script.res: cannot be written: No space left on device\n"
            "sessionrun: the script ends after script line 2 \"h put \"z\" into y\": no e line "
            "marked the "
            "session complete, so it counts as aborted\n");
}

// Session.TMP at the file-size limit: the write fails as on a full disk, and
// the session takes the failed-write stop (ETX to the line, "aborted,")
// instead of being ended by SIGXFSZ.
TEST_F(SessionrunPty, SessionLogAtTheFileSizeLimitStopsTheSession) {
  write_text("script.bed", "c AT OK\r\nh put \"after\" into y\r\ne  \r\n");
  std::string greeting;
  for (int i = 0; greeting.size() < 12000; ++i)
    greeting += "line " + std::to_string(i) + " of a long answer\r\n";
  int screen[2];
  ASSERT_EQ(pipe(screen), 0);
  testsupport::ProgramStreams streams;
  streams.out_fd = screen[1];  // a pipe: no file-size limit on the screen
  streams.err = "stderr.txt";
  streams.file_size_limit = 4096;
  streams.alarm_seconds = 60;
  std::vector<std::string> words{SESSIONRUN_BINARY};
  words.insert(words.end(), kFrontEnd.begin(), kFrontEnd.end());
  const pid_t child = testsupport::start_program(words, streams);
  close(screen[1]);
  ASSERT_TRUE(answer_at(pty, greeting + "OK\r\n"));
  std::string shown;
  char buf[4096];
  for (ssize_t n; (n = read(screen[0], buf, sizeof buf)) > 0;)
    shown.append(buf, static_cast<std::size_t>(n));
  close(screen[0]);
  const int code = testsupport::wait_exit_code(child);
  EXPECT_EQ(code, 0) << testsupport::read_file("stderr.txt");
  EXPECT_NE(shown.find("\nFile WRITE Problem!  Aborting Session!\n"), std::string::npos);
  EXPECT_NE(shown.find("Returning to The Larkvane"), std::string::npos);
  EXPECT_NE(pty.read_for(300).find('\x03'), std::string::npos) << "ETX to the line";
  EXPECT_EQ(testsupport::read_file("script.res"), "put \"aborted,\" into feedback\r\n");
  EXPECT_EQ(testsupport::read_file("Session.TMP").size(), 4096u);
}

// A disk that fills during the session (a capture, a download took the last
// bytes) still takes the feedback line: the front end learns the session
// was aborted. The session runs on a small file system of its own, in a
// mount namespace of its own; the test fills it from outside once the line
// is open.
TEST_F(SessionrunPty, AFullDiskStillGetsTheFeedbackLine) {
  ASSERT_EQ(mkdir("disk", 0755), 0);
  const std::string here = dir.path();
  const std::string script =
      "mount -t tmpfs -o size=256k tmpfs disk && cd disk && ln -s \"$1\" COM2 &&"
      " printf 'c AT OK\\nh put \"after\" into y\\ne  \\n' > script.bed &&"
      " \"$2\" 1 2400 2 1 x y First Last; cat script.res > ../result.txt";
  testsupport::ProgramStreams streams;
  streams.err = "stderr.txt";
  streams.alarm_seconds = 60;
  const pid_t child = testsupport::start_program(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
       pty.slave_path(), SESSIONRUN_BINARY},
      streams);
  std::string got;
  const double until = ptytest::wall_seconds() + 20;
  while (got.find("AT\r") == std::string::npos && ptytest::wall_seconds() < until)
    got += pty.read_for(100);
  ASSERT_NE(got.find("AT\r"), std::string::npos) << testsupport::read_file("stderr.txt");
  // The file system as the session sees it, filled to its last byte.
  const std::string fill = "/proc/" + std::to_string(child) + "/root" + here + "/disk/fill";
  const int fd = open(fill.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << fill;
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {}
  while (write(fd, block.data(), 1) > 0) {}
  close(fd);
  pty.write_all("OK\r\n");
  EXPECT_EQ(testsupport::wait_exit_code(child), 0) << testsupport::read_file("stderr.txt");
  EXPECT_EQ(testsupport::read_file("result.txt"), "put \"aborted,\" into feedback\r\n");
}

// The recording is a side output of the session. When it cannot be
// written (the file-size limit, a full disk), standard error says so once
// and the recording stops there, its end record missing, so that a replay
// refuses it; the session goes on and ends as it would have without it.
using Recording = SessionrunPty;

// What a session left, and every byte the far end got.
struct Seen {
  int exit_code = -1;
  std::string screen, err, result, log, line;
};

// Runs `words` in the current directory against a far end that answers AT
// with 1500 "<": four bytes each in the recording ("<3C>"), one in
// Session.TMP and on the screen, so that the recording alone passes 4 KiB.
Seen run_against_a_long_answer(const ptytest::Pty& pty, std::vector<std::string> words,
                               long file_size_limit = 0) {
  testsupport::ProgramStreams streams;
  streams.out = "stdout.txt";
  streams.err = "stderr.txt";
  streams.file_size_limit = file_size_limit;
  streams.alarm_seconds = 60;
  const pid_t child = testsupport::start_program(std::move(words), streams);
  Seen seen;
  const double until = ptytest::wall_seconds() + 20;
  while (seen.line.find("AT\r") == std::string::npos && ptytest::wall_seconds() < until)
    seen.line += pty.read_for(100);
  pty.write_all(std::string(1500, '<') + "\r\nOK\r\n");
  seen.exit_code = testsupport::wait_exit_code(child);
  seen.line += pty.read_for(300);
  seen.screen = testsupport::read_file("stdout.txt");
  seen.err = testsupport::read_file("stderr.txt");
  seen.result = testsupport::read_file("script.res");
  seen.log = testsupport::read_file("Session.TMP");
  for (const char* name : {"stdout.txt", "stderr.txt", "script.res", "Session.TMP"}) unlink(name);
  return seen;
}

TEST_F(Recording, AFailedWriteStopsTheRecordingAloneAndItsFileIsNotReplayed) {
  write_text("script.bed", "c AT OK\r\nh put \"after\" into y\r\ne  \r\n");
  std::vector<std::string> session{SESSIONRUN_BINARY};
  session.insert(session.end(), kFrontEnd.begin(), kFrontEnd.end());
  const Seen plain = run_against_a_long_answer(pty, session);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  ASSERT_NE(plain.result.find("put \"OK,\" into feedback"), std::string::npos) << plain.result;
  ASSERT_EQ(std::count(plain.log.begin(), plain.log.end(), '<'), 1500) << plain.log;

  std::vector<std::string> recorded = session;
  recorded.insert(recorded.begin() + 1, {"--record", "rec.txt"});
  // The recording alone on a file system with one page (4 KiB) free, in a
  // mount namespace of its own; copied out before the namespace goes.
  ASSERT_EQ(mkdir("disk", 0755), 0);
  std::vector<std::string> on_a_full_disk = {
      "/usr/bin/unshare",
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "mount -t tmpfs -o size=64k tmpfs disk && head -c 61440 /dev/zero > disk/fill || exit 99;"
      " \"$@\"; code=$?; cp disk/rec.txt rec.txt; exit $code",
      "sh"};
  on_a_full_disk.insert(on_a_full_disk.end(), session.begin(), session.end());
  on_a_full_disk.insert(on_a_full_disk.end() - static_cast<long>(kFrontEnd.size()),
                        {"--record", "disk/rec.txt"});
  struct Case {
    const char* what;
    std::vector<std::string> words;
    long file_size_limit;
    const char* error;
  };
  const Case cases[] = {
      {"at the file-size limit", recorded, 4096, "File too large"},
      {"on a full disk", on_a_full_disk, 0, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Seen s = run_against_a_long_answer(pty, c.words, c.file_size_limit);
    EXPECT_EQ(s.exit_code, plain.exit_code);
    EXPECT_EQ(s.err, plain.err + "sessionrun: the recording could not be written (" + c.error +
                         "); it stops here\n");
    EXPECT_EQ(s.screen, plain.screen);
    EXPECT_EQ(s.result, plain.result);
    EXPECT_EQ(s.log, plain.log);
    EXPECT_EQ(s.line, plain.line);
    // What went before the failure stays, up to the bound.
    const std::string kept = testsupport::read_file("rec.txt");
    EXPECT_EQ(kept.size(), 4096u);
    EXPECT_EQ(kept.rfind("sessionrun recording 1\n", 0), 0u);
    EXPECT_EQ(kept.find(" end "), std::string::npos);

    testsupport::ProgramStreams streams;
    streams.out = "stdout.txt";
    streams.err = "stderr.txt";
    streams.alarm_seconds = 20;  // a replay that started would wait for a call
    const pid_t replay = testsupport::start_program(
        {HOSTSIM_BINARY, "--replay", "rec.txt", "-d", "disk", "-l", "/dev/null"}, streams);
    EXPECT_EQ(testsupport::wait_exit_code(replay), 2);
    const std::string refused = testsupport::read_file("stderr.txt");
    EXPECT_EQ(refused.rfind("hostsim: cannot replay rec.txt: truncated: ", 0), 0u) << refused;
    EXPECT_EQ(std::count(refused.begin(), refused.end(), '\n'), 1) << refused;
    EXPECT_FALSE(exists("disk/COM2"));
    for (const char* name : {"stdout.txt", "stderr.txt", "rec.txt"}) unlink(name);
  }
}

// pcxshow takes the terminal only while it prints: a signal that ends it
// there, with the printer stalled, puts the terminal back all the same.
TEST(PcxshowPty, ASignalThatEndsAPrintPutsTheTerminalBack) {
  struct Case {
    std::vector<int> signals;
    int status;  // as for sessionrun
  };
  const Case cases[] = {
      {{SIGQUIT}, 1000 + SIGQUIT}, {{SIGSEGV}, 1000 + SIGSEGV}, {{SIGTERM, SIGINT, SIGHUP}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signals.front());
    testsupport::ScratchDir dir;
    ptytest::Pty keyboard;
    const std::string pcx = pcxtest::encode_pcx(pcxtest::make_image(2400, 3000, 5));
    write_text("image.pcx", pcx);
    ASSERT_EQ(mkfifo("LPT1", 0600), 0);
    const int printer = open("LPT1", O_RDONLY | O_NONBLOCK);  // a printer that takes nothing
    const termios before = keyboard.slave_settings();
    const pid_t child = fork();
    if (child == 0) {
      const int in = open(keyboard.slave_path().c_str(), O_RDWR | O_NOCTTY);
      const int null = open("/dev/null", O_WRONLY);
      dup2(in, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      execl(PCXSHOW_BINARY, PCXSHOW_BINARY, "image.pcx", "LPRINT", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Once the terminal is raw the print is under way, and soon stalled.
    for (int i = 0; i < 500 && (keyboard.slave_settings().c_lflag & ICANON) != 0; ++i)
      usleep(10000);
    EXPECT_EQ(keyboard.slave_settings().c_lflag & ICANON, 0u);
    usleep(200000);
    for (int sig : c.signals) kill(child, sig);
    int status = 0;
    waitpid(child, &status, 0);
    close(printer);
    if (c.status != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.status - 1000) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) > 128) << status;
    }
    const termios after = keyboard.slave_settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
}

}  // namespace
