// The real sessionrun program on a pseudo-terminal through a COM2 link.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/kits/pty_fixture.h"

namespace {

// Runs sessionrun against a pseudo-terminal and checks its exit code, screen text, result files
// and the terminal settings it leaves behind. The fixture links the slave side as COM2 before each
// test; the test then writes script.bed and calls run_sessionrun, which forks, waits and collects
// the output. The two capture files lie in the current directory beside the program's own and are
// removed before the call returns.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs sessionrun in the current directory with standard input from
// /dev/null; `signal_after_ms` >= 0 sends SIGTERM that long after the start.
Outcome run_sessionrun(const std::vector<std::string>& args, int signal_after_ms = -1) {
  std::vector<std::string> words{SESSIONRUN_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_RDONLY);
    const int out = open("stdout.txt", O_CREAT | O_TRUNC | O_WRONLY, 0644);
    const int err = open("stderr.txt", O_CREAT | O_TRUNC | O_WRONLY, 0644);
    dup2(null, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome run;
  if (signal_after_ms >= 0) {
    usleep(static_cast<useconds_t>(signal_after_ms) * 1000);
    // The child has not been waited for yet, so its process id still belongs to it even if it has
    // already ended.
    kill(child, SIGTERM);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A SIGTERM the program does not handle would show here as 1015, so an expected 0 after a signal
  // proves an orderly end.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  run.out = ptytest::read_whole("stdout.txt");
  run.err = ptytest::read_whole("stderr.txt");
  unlink("stdout.txt");
  unlink("stderr.txt");
  return run;
}

bool exists(const char* name) { return access(name, F_OK) == 0; }

void write_text(const char* name, const std::string& text) {
  // Binary mode keeps a script's CR LF as written, and an existing file is replaced.
  FILE* f = std::fopen(name, "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

const std::vector<std::string> kFrontEnd = {"1", "2400", "2", "1", "x", "y", "First", "Last"};

// The whole of standard output, compared exactly. The pieces join into one string, so "Dialing...
// " ends its line through the newline that opens the next piece, and the text closes with a bare
// CR.
constexpr const char* kShownForEmptyScript =
    "The Larkvane:  MCI Mail session initializing...\n"
    "Press ESC to abort at any time.\n"
    "Port 2 open at 2400 Baud\n"
    "Dialing... "
    "\nDisconnecting...\n"
    "\nReturning to The Larkvane...\r";

class SessionrunPty : public ::testing::Test {
 protected:
  // dir is declared before pty and both exist by now, so the relative link is made once the
  // directory is ready.
  void SetUp() override { ASSERT_EQ(symlink(pty.slave_path().c_str(), "COM2"), 0); }
  ptytest::TempDir dir;
  ptytest::Pty pty;
};

TEST_F(SessionrunPty, EmptyScriptShowsTheTextsReportsAbortedAndPutsTheLineBack) {
  write_text("script.bed", "");
  // Taken before the run, as the program changes the line while it works. Only the local and
  // control flags are compared afterwards.
  const termios before = pty.slave_settings();
  const Outcome run = run_sessionrun(kFrontEnd);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, kShownForEmptyScript);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(ptytest::read_whole("script.res").find("put \"aborted,\" into feedback"),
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
  // As a signed 16-bit number 38400 is 38400 - 65536 = -27136, hence the first row's name; the
  // message still shows the speed as typed.
  const Case cases[] = {
      {"speed 38400 is -27136", {"1", "38400", "2", "1", "x", "y", "First", "Last"}, 7,
       "sessionrun: line speed 38400: not supported (sessions run at 300 to 32767 bit/s, such as "
       "2400, 9600 or 19200)\n"},
      {"port 5 has no row", {"1", "2400", "5", "1", "x", "y", "First", "Last"}, 1,
       "sessionrun: COM port 5: not supported (the ports are 1 to 4)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = run_sessionrun(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err_part);
    // All rows share one directory, so a file left by one row would also fail the next.
    EXPECT_FALSE(exists("script.res"));
    EXPECT_FALSE(exists("Session.TMP"));
  }
}

TEST_F(SessionrunPty, ADeviceLockedByAnotherProcessExitsThree) {
  write_text("script.bed", "");
  // O_NOCTTY keeps the terminal from becoming the test's controlling one, and O_NONBLOCK keeps the
  // open from waiting for a carrier. The lock belongs to this open, so holder may be closed only
  // after the run; the program's own open of COM2 then conflicts with it.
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

TEST_F(SessionrunPty, SigtermEndsAPauseLikeTheAbortKey) {
  write_text("script.bed", "p 100\r\n");
  const double w0 = ptytest::wall_seconds();
  // The signal comes at 2.5 seconds, which leaves about 7.5 of the 10 allowed for the program to
  // close down and write script.res.
  const Outcome run = run_sessionrun(kFrontEnd, 2500);
  EXPECT_LT(ptytest::wall_seconds() - w0, 10.0);  // not the 100 passes of the pause
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Returning to The Larkvane"), std::string::npos);
  EXPECT_NE(ptytest::read_whole("script.res").find("put \"aborted,\" into feedback"),
            std::string::npos);
}

}  // namespace
