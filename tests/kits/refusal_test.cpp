// Refused starts of the real programs: each keeps its exit code, says why in
// one line on standard error, leaves standard output empty and makes no
// file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/kits/pty_fixture.h"

namespace {

// Starts the sessionrun and hostsim binaries as child processes with command lines or files they
// must turn down, and compares exit code, standard output and standard error with exact expected
// values. Each test makes a scratch directory first and lays out its files by relative names.
// check_table calls run once per row and takes a listing before and after it. The captured streams
// go to files under /tmp, so the capture itself never counts as a file the program made. Their
// names carry only a prefix and the test's process id, so runs within one process must follow one
// another.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in the current directory, standard input from
// /dev/null, the output streams to files outside it.
Outcome run(const char* program, const std::vector<std::string>& args, const std::string& aside) {
  // words owns the text and argv only points into it, so words must not grow once the pointers are
  // taken: a reallocation would leave them dangling.
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string out_path = aside + ".out", err_path = aside + ".err";
  const pid_t child = fork();
  if (child == 0) {
    dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
    dup2(open(out_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644), STDOUT_FILENO);
    dup2(open(err_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644), STDERR_FILENO);
    // A pending alarm carries over execv, so a program that starts up instead of refusing is ended
    // after 20 seconds by the signal's default action and waitpid does not hang.
    alarm(20);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit keeps the child from flushing the test's copied stdio
    // buffers or running its exit handlers, and no table expects 127, so a missing binary shows as
    // a wrong code.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  Outcome o;
  // Exit codes end at 255, so adding 1000 keeps a death by signal apart from them: signal 11 gives
  // 1011.
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  o.out = testsupport::read_file(out_path);
  o.err = testsupport::read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return o;
}

// The names in the current directory, sorted.
std::vector<std::string> listing() {
  std::vector<std::string> names;
  DIR* d = opendir(".");
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir promises no order; sorting lets two listings of the same names compare equal. Only
  // names count, so a changed file content goes unseen.
  std::sort(names.begin(), names.end());
  return names;
}

struct Refusal {
  std::vector<std::string> args;
  int exit_code;
  std::string err;  // the whole of standard error
};

// Shared tail of the line speed messages. It has no line end: the table builder puts a space
// before it and the newline after it.
const char* const kSpeeds = "(sessions run at 300 to 32767 bit/s, such as 2400, 9600 or 19200)";

// Runs every row even after a failed one, since the checks are EXPECT and not ASSERT. setup_names
// must be in listing()'s byte order, capitals first, as in COM2 before script.bed.
void check_table(const char* program, const std::vector<Refusal>& table,
                 const std::vector<std::string>& setup_names) {
  for (const Refusal& c : table) {
    std::string words;
    for (const std::string& a : c.args) words += " " + a;
    SCOPED_TRACE(program + words);
    const std::vector<std::string> before = listing();
    const Outcome o = run(program, c.args, "/tmp/refusal_" + std::to_string(getpid()));
    EXPECT_EQ(o.exit_code, c.exit_code);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(listing(), before) << "no file made";
    EXPECT_EQ(listing(), setup_names);
  }
}

TEST(Refusals, SessionrunSaysWhyInOneLine) {
  testsupport::ScratchDir dir;
  // A COM2 link to a device that is not there, and a script to run.
  ASSERT_EQ(symlink("/nonexistent/ttyUSB9", "COM2"), 0);
  FILE* f = std::fopen("script.bed", "wb");
  std::fclose(f);
  const std::string s = std::string(" ") + kSpeeds + "\n";
  // The speed and port rows change one word of "1 2400 2 1 x y". Unchanged, that command line gets
  // as far as the dangling COM2 link and ends with 3.
  const std::vector<Refusal> table = {
      {{"1", "38400", "2", "1", "x", "y"}, 7, ("sessionrun: line speed 38400: not supported" + s)},
      {{"1", "abc", "2", "1", "x", "y"}, 7, ("sessionrun: line speed abc: not a number" + s)},
      {{"1", "-300", "2", "1", "x", "y"}, 7, ("sessionrun: line speed -300: not supported" + s)},
      {{"1", "2400", "9", "1", "x", "y"}, 1, "sessionrun: COM port 9: not supported (the ports are 1 to 4)\n"},
      {{"1", "2400", "0", "1", "x", "y"}, 2, "sessionrun: COM port 0: not supported (the ports are 1 to 4)\n"},
      {{"1", "2400", "two", "1", "x", "y"}, 2, "sessionrun: COM port two: not a number (the ports are 1 to 4)\n"},
      {{"1", "2400", "2", "1", "x", "y"}, 3, "sessionrun: serial port COM2: No such file or directory\n"},
      {{"--frob", "1", "2400", "2", "1", "x", "y"}, 1, "sessionrun: unknown option --frob (see sessionrun --help)\n"},
      {{"-x"}, 1, "sessionrun: unknown option -x (see sessionrun --help)\n"},
      {{"1", "2400", "2"}, 1, "sessionrun: too few arguments: MODE SPEED COM RETRIES are needed (see sessionrun --help)\n"},
      {{}, 1, "sessionrun: too few arguments: MODE SPEED COM RETRIES are needed (see sessionrun --help)\n"},
      {{"--trace"}, 1, "sessionrun: option --trace needs a file name\n"},
      {{"--trace", "no/such/dir/trace.txt", "1", "2400", "2", "1", "x", "y"}, 1,
       "sessionrun: trace file no/such/dir/trace.txt: No such file or directory\n"},
  };
  check_table(SESSIONRUN_BINARY, table, {"COM2", "script.bed"});
}

TEST(Refusals, HostsimSaysWhyInOneLineUnderItsOwnName) {
  testsupport::ScratchDir dir;
  const std::vector<Refusal> table = {
      {{"-x"}, 1, "hostsim: unknown option -x (see hostsim --help)\n"},
      {{"--bogus"}, 1, "hostsim: unknown option --bogus (see hostsim --help)\n"},
      {{"-p"}, 1, "hostsim: an argument is needed after -p (see hostsim --help)\n"},
      {{"--once=3"}, 1, "hostsim: no argument is taken by --once (see hostsim --help)\n"},
      {{"-1", "extra"}, 1, "hostsim: unexpected argument extra (see hostsim --help)\n"},
      {{"-p", "99"}, 1, "hostsim: the COM port number is 1 to 35, not 99\n"},
      {{"-s", "no/such/scenario"}, 1, "hostsim: cannot read no/such/scenario: No such file or directory\n"},
      {{"-l", "no/such/dir/log"}, 1, "hostsim: cannot open the log no/such/dir/log: No such file or directory\n"},
      {{"-d", "no/such/dir"}, 2, "hostsim: cannot link no/such/dir/COM2: No such file or directory\n"},
  };
  // Nothing is set up here, so the directory must be empty before and after each row.
  check_table(HOSTSIM_BINARY, table, {});
}

// Refusals once the port is open: the design's screen text stays, and the
// reason comes on standard error as well.
TEST(Refusals, SessionFilesThatCannotBeOpenedAreNamed) {
  testsupport::ScratchDir dir;
  ptytest::Pty pty;
  // The link leads to a live pseudo-terminal, so the port opens and the run gets as far as its
  // files; pty has to stay in scope for both runs.
  ASSERT_EQ(symlink(pty.slave_path().c_str(), "COM2"), 0);
  const std::vector<std::string> front_end = {"1", "2400", "2", "1", "x", "y", "First", "Last"};
  Outcome o = run(SESSIONRUN_BINARY, front_end, "/tmp/refusal_files_" + std::to_string(getpid()));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "CAN NOT OPEN SCRIPT FILE!\n");
  EXPECT_EQ(o.err, "sessionrun: cannot open script.bed: No such file or directory\n");

  // With an empty script in place the second run passes the refusal just checked and reaches
  // Session.TMP.
  FILE* f = std::fopen("script.bed", "wb");
  std::fclose(f);
  // A directory under that name makes creating the file fail even for root, which a read-only mode
  // would not.
  ASSERT_EQ(mkdir("Session.TMP", 0755), 0);
  o = run(SESSIONRUN_BINARY, front_end, "/tmp/refusal_files_" + std::to_string(getpid()));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "sessionrun: cannot create Session.TMP: Is a directory\n");
}

}  // namespace
