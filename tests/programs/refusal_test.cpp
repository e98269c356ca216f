// SPDX-License-Identifier: MIT
// Refused starts of the real programs: each keeps its exit code, says why in
// one line on standard error, leaves standard output empty and makes no
// file.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/program_start.h"
#include "tests/support/pty_fixture.h"

namespace {

// Starts the real programs as child processes and compares what each leaves behind with tables of
// expected results: exit code, both output streams and the names in the directory. run() collects
// the first three in an Outcome, and listing() is taken before and after it to show which files
// the program made. check_table() does this for the plain refusals, while the other tests have
// loops of their own because their rows need setups, partial matches or a program that is still
// running. Everything depends on the current directory, so a ScratchDir must be alive before a
// test makes files or links, lists names or starts a program.
struct Outcome {
  // An exit status lies between 0 and 255, so -1 in an Outcome that was not filled in cannot match
  // a table row.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in the current directory, standard input from
// /dev/null, the output streams to files outside it.
Outcome run(const char* program, const std::vector<std::string>& args, const std::string& aside) {
  // The program goes first, as its own argument zero, so {"--raw"} becomes the two words of a
  // whole command line.
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  // `aside` is a path prefix, not a file: /tmp/refusal_123 gives /tmp/refusal_123.out and .err. It
  // must point outside the current directory, or the captures would show up in listing() as files
  // the program made.
  const std::string out_path = aside + ".out", err_path = aside + ".err";
  testsupport::ProgramStreams streams;
  streams.out = out_path;
  streams.err = err_path;
  // A program that starts a session where it should have refused could run on, and the wait below
  // would hold up the whole test.
  streams.alarm_seconds = 20;
  const pid_t child = testsupport::start_program(words, streams);
  Outcome o;
  // The wait has to come before the two reads, since the files are complete only once the child
  // has ended.
  o.exit_code = testsupport::wait_exit_code(child);
  o.out = testsupport::read_file(out_path);
  o.err = testsupport::read_file(err_path);
  // Callers in one process use the same prefix again for row after row, so the captures are
  // removed as soon as they are read.
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return o;
}

// The names in the current directory, sorted.
std::vector<std::string> listing() {
  std::vector<std::string> names;
  DIR* d = opendir(".");
  while (const dirent* e = readdir(d)) {
    // The name is copied because the entry belongs to the directory stream and may be overwritten
    // by the next readdir().
    const std::string n = e->d_name;
    // These two are in every directory, and leaving them in would keep an empty one from comparing
    // equal to {}.
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir() promises no order, and the callers compare lists with ==. The order is by byte, so
  // capitals come first: COM2 before script.bed.
  std::sort(names.begin(), names.end());
  return names;
}

struct Refusal {
  // The words after the program's name; an empty list is a start without arguments.
  std::vector<std::string> args;
  int exit_code;
  std::string err;  // the whole of standard error
};

// The tail shared by the line speed refusals. It has no blank before it and no line end, so the
// table adds both.
const char* const kSpeeds = "(sessions run at 300 to 32767 bit/s, such as 2400, 9600 or 19200)";

// Runs the rows one after another in the caller's directory without cleaning between them. That
// works only because a refused start leaves nothing behind. `setup_names` holds what the caller
// put there, in the order listing() gives.
void check_table(const char* program, const std::vector<Refusal>& table,
                 const std::vector<std::string>& setup_names) {
  for (const Refusal& c : table) {
    std::string words;
    // A failure then shows the command line of its row, such as the binary followed by "1 abc 2 1
    // x y".
    for (const std::string& a : c.args) words += " " + a;
    SCOPED_TRACE(program + words);
    const std::vector<std::string> before = listing();
    const Outcome o = run(program, c.args, "/tmp/refusal_" + std::to_string(getpid()));
    EXPECT_EQ(o.exit_code, c.exit_code);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    // The first comparison finds a file made by this row. The second ties the directory to the
    // names the caller set up, so a wrong starting state is noticed as well.
    EXPECT_EQ(listing(), before) << "no file made";
    EXPECT_EQ(listing(), setup_names);
  }
}

// The rows also fix the order of the checks. COM2 dangles all the time, yet a bad speed gives 7
// and a bad port number 1 or 2, so both are judged before the device is opened, which gives 3.
// Port 9 and port 0 share their wording but not their exit code.
TEST(Refusals, SessionrunSaysWhyInOneLine) {
  testsupport::ScratchDir dir;
  // A COM2 link to a device that is not there, and a script to run.
  ASSERT_EQ(symlink("/nonexistent/ttyUSB9", "COM2"), 0);
  // The script only has to exist, so that no row can fail for want of it; its content does not
  // matter to a start that is refused.
  FILE* f = std::fopen("script.bed", "wb");
  std::fclose(f);
  // With its blank and line end, "line speed abc: not a number" + s is the complete line expected
  // on standard error.
  const std::string s = std::string(" ") + kSpeeds + "\n";
  const std::vector<Refusal> table = {
      {{"1", "38400", "2", "1", "x", "y"}, 7, ("sessionrun: line speed 38400: not supported" + s)},
      {{"1", "abc", "2", "1", "x", "y"}, 7, ("sessionrun: line speed abc: not a number" + s)},
      {{"1", "-300", "2", "1", "x", "y"}, 7, ("sessionrun: line speed -300: not supported" + s)},
      {{"1", "2400", "9", "1", "x", "y"},
       1,
       "sessionrun: COM port 9: not supported (the ports are 1 to 4)\n"},
      {{"1", "2400", "0", "1", "x", "y"},
       2,
       "sessionrun: COM port 0: not supported (the ports are 1 to 4)\n"},
      {{"1", "2400", "two", "1", "x", "y"},
       2,
       "sessionrun: COM port two: not a number (the ports are 1 to 4)\n"},
      {{"1", "2400", "2", "1", "x", "y"},
       3,
       "sessionrun: serial port COM2 -> /nonexistent/ttyUSB9: No such file or directory\n"},
      {{"--frob", "1", "2400", "2", "1", "x", "y"},
       1,
       "sessionrun: unknown option --frob (see sessionrun --help)\n"},
      {{"-x"}, 1, "sessionrun: unknown option -x (see sessionrun --help)\n"},
      {{"1", "2400", "2"},
       1,
       "sessionrun: too few arguments: MODE SPEED COM RETRIES are needed (see sessionrun "
       "--help)\n"},
      {{},
       1,
       "sessionrun: too few arguments: MODE SPEED COM RETRIES are needed (see sessionrun "
       "--help)\n"},
      {{"--trace"}, 1, "sessionrun: option --trace needs a file name\n"},
      {{"--trace", "no/such/dir/trace.txt", "1", "2400", "2", "1", "x", "y"},
       1,
       "sessionrun: trace file no/such/dir/trace.txt: No such file or directory\n"},
  };
  check_table(SESSIONRUN_BINARY, table, {"COM2", "script.bed"});
}

// The trace's start entry says when, in the local zone, so that the
// sessions of a trace file appended to can be told apart.
TEST(Refusals, ATracedStartSaysWhenInTheLocalZone) {
  // One row for each zone. `tz` goes to the program, `offset` is the text it must print, and
  // `east_seconds` is the same offset with the opposite sign to TZ: XYZ-5:30 lies east, 5 * 3600 +
  // 30 * 60 = 19800, and ABC7 lies west, -7 * 3600 = -25200.
  struct Zone {
    const char* tz;  // POSIX TZ: the offset is west of UTC
    const char* offset;
    long east_seconds;
  };
  // The two zones cover both signs, and the half hour shows that the minutes of the offset are not
  // dropped.
  for (const Zone& z : {Zone{"XYZ-5:30", "+0530", 19800}, Zone{"ABC7", "-0700", -25200}}) {
    SCOPED_TRACE(z.tz);
    testsupport::ScratchDir dir;
    // The child inherits the environment, so TZ must be set before the start. It is removed again
    // after the run so that later tests do not see it.
    setenv("TZ", z.tz, 1);
    // The times taken before and after the run enclose the moment of the stamp. Both comparisons
    // below allow equality, because the stamp has whole seconds and the run may begin and end
    // within one.
    const time_t before = time(nullptr);
    // The speed 38400 is refused with 7, which keeps the run short and needs no port. The start
    // entry must be in the trace all the same, so it is written before that refusal.
    const Outcome o =
        run(SESSIONRUN_BINARY, {"--trace", "t.trace", "1", "38400", "2", "1", "x", "y"},
            "/tmp/refusal_" + std::to_string(getpid()));
    const time_t after = time(nullptr);
    unsetenv("TZ");
    EXPECT_EQ(o.exit_code, 7);
    const std::string t = testsupport::read_file("t.trace");
    // The pattern is 7 characters long, so the stamp begins at `at` + 7. It takes 25 characters:
    // 19 for date and time, a blank and 5 for the offset. After one more blank the command line
    // begins, at `at` + 7 + 26.
    const std::size_t at = t.find(" start ");
    // This has to end the test at once, as the positions computed from npos would wrap round to
    // the start of the text.
    ASSERT_NE(at, std::string::npos) << t;
    // "start YYYY-MM-DD HH:MM:SS +HHMM sessionrun --trace ..."
    const std::string stamp = t.substr(at + 7, 25);
    EXPECT_EQ(t.compare(at + 7 + 26, 19, "sessionrun --trace "), 0) << t;
    // Position 20 follows the 19 characters of date and time and their blank, so what is left is
    // the offset alone.
    EXPECT_EQ(stamp.substr(20), z.offset) << t;
    tm shown{};
    // The format ends at the seconds, so strptime() leaves the offset unread and `shown` holds the
    // local wall clock time.
    ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &shown), nullptr) << stamp;
    // timegm() reads that wall clock as if it were UTC, which is too late by the eastern offset.
    // With +0530, 12:00:00 becomes 06:30:00; with -0700 the subtraction adds seven hours and gives
    // 19:00:00.
    const time_t utc = timegm(&shown) - z.east_seconds;
    EXPECT_GE(utc, before) << stamp;
    EXPECT_LE(utc, after) << stamp;
  }
}

// The directory starts empty and must stay so. No r.rec exists, yet the rows that name it expect 1
// and a complaint about the options, so option mistakes are found before the recording is opened;
// a recording that cannot be opened gives 2.
TEST(Refusals, HostsimSaysWhyInOneLineUnderItsOwnName) {
  testsupport::ScratchDir dir;
  const std::vector<Refusal> table = {
      {{"-x"}, 1, "hostsim: unknown option -x (see hostsim --help)\n"},
      {{"--bogus"}, 1, "hostsim: unknown option --bogus (see hostsim --help)\n"},
      {{"-p"}, 1, "hostsim: an argument is needed after -p (see hostsim --help)\n"},
      {{"--once=3"}, 1, "hostsim: no argument is taken by --once (see hostsim --help)\n"},
      {{"-1", "extra"}, 1, "hostsim: unexpected argument extra (see hostsim --help)\n"},
      {{"-p", "99"}, 1, "hostsim: the COM port number is 1 to 35, not 99\n"},
      {{"-s", "no/such/scenario"},
       1,
       "hostsim: cannot read no/such/scenario: No such file or directory\n"},
      {{"-l", "no/such/dir/log"},
       1,
       "hostsim: cannot open the log no/such/dir/log: No such file or directory\n"},
      {{"-d", "no/such/dir"},
       2,
       "hostsim: cannot link no/such/dir/COM2: No such file or directory\n"},
      {{"--pace", "fast"},
       1,
       "hostsim: --pace only goes with --replay FILE (see hostsim --help)\n"},
      {{"--replay", "r.rec", "--pace", "0"},
       1,
       "hostsim: --pace takes recorded, fast or a number above 0 up to 1000, not 0\n"},
      {{"--replay", "r.rec", "--pace", "slow"},
       1,
       "hostsim: --pace takes recorded, fast or a number above 0 up to 1000, not slow\n"},
      {{"--replay", "r.rec", "-s", "scenario"},
       1,
       "hostsim: --replay plays the recording alone; -s and -u do not go with it\n"},
      {{"--replay", "no/such.rec"},
       2,
       "hostsim: cannot replay no/such.rec: No such file or directory\n"},
  };
  check_table(HOSTSIM_BINARY, table, {});
}

// A recording that is not whole, or not of this version, is refused before
// hostsim opens a line: one line, exit 2, no COM link made. Here a real
// recording, cut at every sixteenth of its length, with one byte flipped at
// places through it, and of a later version.
TEST(Refusals, HostsimReplaysNoRecordingThatIsNotWhole) {
  const std::string whole = testsupport::read_file(GOLDEN_DIR "/login.rec");
  // The recording must be long enough for the cuts and flips below to fall on different bytes.
  ASSERT_GT(whole.size(), 1000u);
  // Each pair is a label for the failure message and the full content of a damaged recording.
  std::vector<std::pair<std::string, std::string>> cases;
  // The cuts run from nothing at all to fifteen sixteenths: 1600 bytes would give files of 0, 100,
  // 200 and so on up to 1500. The whole length is left out because that recording is not damaged.
  for (std::size_t k = 0; k < 16; ++k) {
    cases.emplace_back("cut at " + std::to_string(k) + "/16",
                       whole.substr(0, whole.size() * k / 16));
  }
  for (std::size_t k = 0; k < 16; ++k) {
    std::string flipped = whole;
    // Spreads the positions evenly from the second byte to the last. For 1502 bytes, k = 0 gives
    // 1, k = 1 gives 101 and k = 15 gives 1501.
    const std::size_t at = 1 + (whole.size() - 2) * k / 15;
    // Exclusive or with a single bit changes the byte whatever its value, so no case turns out to
    // be the intact recording.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x04);
    cases.emplace_back("byte " + std::to_string(at) + " flipped", flipped);
  }
  // Only the first line is replaced: the substring starts at its line end, so the rest of the
  // recording follows unchanged.
  cases.emplace_back("a later version", "sessionrun recording 2" + whole.substr(whole.find('\n')));
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    // Each case gets a directory of its own, so r.rec is the one name that may be there
    // afterwards.
    testsupport::ScratchDir dir;
    testsupport::write_file("r.rec", text);
    const Outcome o = run(HOSTSIM_BINARY, {"--replay", "r.rec", "-l", "/dev/null"},
                          "/tmp/refusal_replay_" + std::to_string(getpid()));
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.out, "");
    // The reason differs with the kind of damage, so only the start of the line is fixed here.
    // rfind() with position 0 looks nowhere but at the start, and the count below holds the
    // message to one line.
    EXPECT_EQ(o.err.rfind("hostsim: cannot replay r.rec: ", 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(listing(), std::vector<std::string>{"r.rec"});
  }
}

// Refusals once the port is open: the design's screen text stays, and the
// reason comes on standard error as well.
TEST(Refusals, SessionFilesThatCannotBeOpenedAreNamed) {
  testsupport::ScratchDir dir;
  ptytest::Pty pty;
  // A pseudo terminal is a device that really opens, which takes the program past its port checks
  // to the session files.
  ASSERT_EQ(symlink(pty.slave_path().c_str(), "COM2"), 0);
  const std::vector<std::string> front_end = {"1", "2400", "2", "1", "x", "y", "First", "Last"};
  // No script.bed exists yet, so this run must come before the file is made below. It is the case
  // in which the message for the screen and the one for standard error both appear.
  Outcome o = run(SESSIONRUN_BINARY, front_end, "/tmp/refusal_files_" + std::to_string(getpid()));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "CAN NOT OPEN SCRIPT FILE!\n");
  EXPECT_EQ(o.err, "sessionrun: cannot open script.bed: No such file or directory\n");

  FILE* f = std::fopen("script.bed", "wb");
  std::fclose(f);
  // A directory under the name of the work file makes creating it fail whatever rights the test
  // runs with. The script exists by now, so this is the cause that is left.
  ASSERT_EQ(mkdir("Session.TMP", 0755), 0);
  o = run(SESSIONRUN_BINARY, front_end, "/tmp/refusal_files_" + std::to_string(getpid()));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "sessionrun: cannot create Session.TMP: Is a directory\n");
}

// The usual mistakes of a new user, against the real programs: each says
// where to look. The exit codes, the screen and script.res stay as they
// were; only standard error says more.
struct Mistake {
  // Names the row in failure messages.
  const char* what;
  const char* program;
  std::vector<std::string> args;
  // Runs after the row's directory is made and before its names are listed, so what it creates
  // does not count as made by the program.
  std::function<void()> setup;  // in the scratch directory
  int exit_code;
  std::string out;                // "*" for any
  std::string err;                // the whole of standard error
  // The order does not matter here, since the expected list is sorted before it is compared. An
  // empty list means the run must add nothing.
  std::vector<std::string> made;  // the names the run adds
};

// Builds a tiny but complete picture, so that pcxshow has nothing to complain about except the
// printer. The zeros of the header fill put the left and top edges at 0, so the image is 7 - 0 + 1
// = 8 pixels wide and 0 - 0 + 1 = 1 row high.
std::string mono_pcx() {
  std::string h(128, '\0');
  h[0] = 10, h[1] = 5, h[2] = 1, h[3] = 1;  // a one-bit image, run-length encoded
  h[8] = 7;                                 // xmax: 8 pixels; ymax 0: one row
  h[65] = 1, h[66] = 2;                     // one plane, two bytes a row
  // A byte with its two top bits set is a run, with the count in the low six: 0xC2 & 0x3F = 2. The
  // value 0xFF is thus repeated twice, which fills exactly the two bytes of the single row.
  return h + "\xC2\xFF";
}

TEST(Mistakes, EachSaysWhereToLook) {
  const std::vector<std::string> front_end = {"1", "2400", "2", "1", "x", "y", "First", "Last"};
  // Declared outside the loop because several rows link COM2 to the same terminal, which has to
  // stay open until the last of them has run. The setups hold `slave` by reference, so it must
  // outlive the table too.
  ptytest::Pty pty;
  const std::string slave = pty.slave_path();
  const std::vector<Mistake> table = {
      {"mistyped command letters",
       SESSIONRUN_BINARY,
       front_end,
       [&] {
         // The first two lines are skipped and the session still ends with 0 through the e line.
         // That line needs its two blanks, since a line of two characters or fewer is not read.
         testsupport::write_file("script.bed", "C ATZ OK\ng mail\ne  \n");
         ASSERT_EQ(0, symlink(slave.c_str(), "COM2"));
       },
       0,
       "*",
       "sessionrun: script line 1 \"C ATZ OK\": unknown command letter C, skipped\n"
       "sessionrun: script line 2 \"g mail\": unknown command letter g, skipped\n",
       {"Session.TMP", "script.res"}},
      {"a dangling COM2 link",
       SESSIONRUN_BINARY,
       front_end,
       [] { ASSERT_EQ(0, symlink("/nonexistent/pts5", "COM2")); },
       3,
       "",
       "sessionrun: serial port COM2 -> /nonexistent/pts5: No such file or directory\n",
       {}},
      {"a URL link without its port",
       SESSIONRUN_BINARY,
       front_end,
       [] { ASSERT_EQ(0, symlink("telnet://127.0.0.1", "COM2")); },
       3,
       "",
       "sessionrun: serial port COM2 -> telnet://127.0.0.1: no port; the form is "
       "telnet://HOST:PORT\n",
       {}},
      {"a URL link of another kind",
       SESSIONRUN_BINARY,
       front_end,
       [] { ASSERT_EQ(0, symlink("ssh://127.0.0.1:22", "COM2")); },
       3,
       "",
       "sessionrun: serial port COM2 -> ssh://127.0.0.1:22: not a link kind the line takes; the "
       "forms are "
       "telnet://HOST:PORT, tcp://HOST:PORT and rfc2217://HOST:PORT\n",
       {}},
      {"the trace file forgotten",
       SESSIONRUN_BINARY,
       {"--trace", "1", "2400", "2", "1", "x", "y"},
       [] {},
       1,
       "",
       "sessionrun: trace file 1 looks like the MODE argument; give the file name after --trace\n",
       {}},
      {"a recording that exists",
       SESSIONRUN_BINARY,
       {"--record", "old.rec", "1", "2400", "2", "1", "x", "y"},
       [&] {
         // The port is usable in this row, so the existing file is the only thing that can stop
         // the start.
         testsupport::write_file("old.rec", "a session of yesterday");
         ASSERT_EQ(0, symlink(slave.c_str(), "COM2"));
       },
       1,
       "",
       "sessionrun: recording old.rec: the file exists; a recording holds one session, give a "
       "new name\n",
       {}},
      {"the recording's file forgotten",
       SESSIONRUN_BINARY,
       {"--record", "1", "2400", "2", "1", "x", "y"},
       [] {},
       1,
       "",
       "sessionrun: recording 1 looks like the MODE argument; give the file name after --record\n",
       {}},
      {"hostsim --raw alone",
       HOSTSIM_BINARY,
       {"--raw"},
       [] {},
       1,
       "",
       "hostsim: --raw only goes with --listen HOST:PORT (see hostsim --help)\n",
       {}},
      {"hostsim --version", HOSTSIM_BINARY, {"--version"}, [] {}, 0, "hostsim 0.1.0\n", "", {}},
      {"pcxshow without a printer",
       PCXSHOW_BINARY,
       {"mono.pcx", "LPRINT"},
       [] {
         // The picture is valid and only the device is absent; the exit code stays 0 although
         // nothing is printed.
         testsupport::write_file("mono.pcx", mono_pcx());
         ASSERT_EQ(0, symlink("/nonexistent/lp0", "LPT1"));
       },
       0,
       "",
       "pcxshow: printer LPT1 -> /nonexistent/lp0: No such file or directory; nothing printed; "
       "link one "
       "with: ln -s /dev/usb/lp0 LPT1\n",
       {}},
  };
  for (const Mistake& m : table) {
    SCOPED_TRACE(m.what);
    // Rows use the same link names again, and symlink() fails on a name that exists, so each needs
    // a fresh directory.
    testsupport::ScratchDir dir;
    m.setup();
    const std::vector<std::string> before = listing();
    const Outcome o = run(m.program, m.args, "/tmp/mistake_" + std::to_string(getpid()));
    EXPECT_EQ(o.exit_code, m.exit_code);
    EXPECT_EQ(o.err, m.err);
    // A session that runs puts its own text on the screen, and the row with "*" leaves that
    // unchecked.
    if (m.out != "*") { EXPECT_EQ(o.out, m.out); }
    // The old names plus those the row announces. Equality therefore also fails when the program
    // removes a file that was there before.
    std::vector<std::string> after = before;
    after.insert(after.end(), m.made.begin(), m.made.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(listing(), after);
  }
}

// A loopback port nobody listens on: one that was just free.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 from the empty initializer, which asks the kernel to choose a free one.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // bind() does not report the chosen port, so it has to be read back into `address`.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The socket never listened and is closed before the number is used, so a connection to that
  // port is refused.
  close(fd);
  return ntohs(address.sin_port);
}

// A network printer that cannot be had is named by its own cause (the
// connect, the lookup, the form of the address), never as a file that is
// not there, and with no advice about printer devices.
TEST(Mistakes, ANetworkPrinterNamesTheRealCause) {
  const std::string refused = "socket://127.0.0.1:" + std::to_string(free_port());
  // The ending shared by the three malformed addresses: no host, a port above 65535, and a path
  // after the port.
  const std::string form =
      ": not a printer address; the form is socket://HOST[:PORT]; nothing "
      "printed\n";
  struct Case {
    std::string target;
    std::string err;  // the whole line, or its start when it ends in "("
  };
  // The last row stops at "(" because the text in the brackets comes from the system's resolver
  // and may differ between machines. Names under .invalid are reserved and do not resolve.
  const std::vector<Case> cases = {
      {refused, "pcxshow: printer LPT1 -> " + refused +
                    ": cannot connect: Connection refused; nothing "
                    "printed\n"},
      {"socket://", "pcxshow: printer LPT1 -> socket://" + form},
      {"socket://127.0.0.1:99999", "pcxshow: printer LPT1 -> socket://127.0.0.1:99999" + form},
      {"socket://127.0.0.1:9100/queue",
       "pcxshow: printer LPT1 -> socket://127.0.0.1:9100/queue" + form},
      {"socket://no-such-host.invalid",
       "pcxshow: printer LPT1 -> socket://no-such-host.invalid: no such host "
       "no-such-host.invalid ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    testsupport::ScratchDir dir;
    testsupport::write_file("mono.pcx", mono_pcx());
    ASSERT_EQ(0, symlink(c.target.c_str(), "LPT1"));
    const Outcome o =
        run(PCXSHOW_BINARY, {"mono.pcx", "LPRINT"}, "/tmp/printer_" + std::to_string(getpid()));
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "");
    if (c.err.back() == '(') {
      EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
      // "nothing printed" and its line end are 16 characters. find() returns the first match, so
      // the phrase must stand at the very end and nowhere earlier.
      EXPECT_EQ(o.err.find("nothing printed\n"), o.err.size() - 16) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
    // A missing device gets the advice to link one; for a network printer it would mislead.
    EXPECT_EQ(o.err.find("ln -s"), std::string::npos) << o.err;
  }
}

// hostsim says, as it starts, how to point a COM2 at it for its mode: the
// scheme of a network link must match telnet or raw.
TEST(Mistakes, HostsimPrintsTheLinkForItsMode) {
  struct Mode {
    std::vector<std::string> args;
    std::string wanted;  // the start of its second line
  };
  testsupport::ScratchDir dir;
  // The link line for -d names the directory by its absolute path, so the expected text is built
  // from the real one.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  // Port 0 lets the system choose, so the first two texts stop just before the number. The third
  // has no number in it and is compared through to its line end.
  const std::vector<Mode> modes = {
      {{"--listen", "127.0.0.1:0"},
       "hostsim: point a COM2 at it with: ln -sfn telnet://127.0.0.1:"},
      {{"--listen", "127.0.0.1:0", "--raw"},
       "hostsim: point a COM2 at it with: ln -sfn tcp://127.0.0.1:"},
      {{"-d", "."},
       std::string("hostsim: point a COM2 elsewhere at it with: ln -sfn ") + here + "/COM2 COM2\n"},
  };
  for (const Mode& m : modes) {
    std::vector<std::string> words{HOSTSIM_BINARY, "-1", "-l", "/dev/null"};
    words.insert(words.end(), m.args.begin(), m.args.end());
    // The pointers lead into the strings of `words`, which must not change from here until
    // execv(). The null pointer marks the end of the list.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string out_path = "/tmp/mistake_hostsim_" + std::to_string(getpid());
    // run() is no use here because it waits for the program to end, and these lines have to be
    // read while hostsim is still up.
    const pid_t child = fork();
    if (child == 0) {
      dup2(open(out_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644), STDOUT_FILENO);
      // A pending alarm survives execv(), so hostsim is stopped after 20 seconds even if the test
      // is no longer there to do it.
      alarm(20);
      execv(argv[0], argv.data());
      // Reached only when execv() fails. _exit() leaves at once, so the child does not go on with
      // the test or run the parent's exit handlers.
      _exit(127);
    }
    std::string out;
    // Looks every 10 ms for at most 500 rounds, about five seconds, and stops as soon as two
    // complete lines are there.
    for (int i = 0; i < 500 && std::count(out.begin(), out.end(), '\n') < 2; ++i) {
      usleep(10000);
      out = testsupport::read_file(out_path);
    }
    // hostsim is stopped by hand, and waitpid() then collects it so that no zombie is left for the
    // next mode.
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    unlink(out_path.c_str());
    // Everything after the first line end. Without one, npos + 1 is 0 and the whole output is
    // compared, so the check below fails and shows the text.
    const std::string second = out.substr(out.find('\n') + 1);
    EXPECT_EQ(second.rfind(m.wanted, 0), 0u) << out;
    if (m.args[0] == "--listen") {
      // The port in the command is the one it listens on.
      const std::string first = out.substr(0, out.find('\n'));
      // The first line ends in the port, so what follows its last colon is the number. It must
      // turn up again in the link command, directly before COM2.
      const std::string port = first.substr(first.rfind(':') + 1);
      EXPECT_NE(second.find(":" + port + " COM2\n"), std::string::npos) << out;
    }
  }
}

// sessionrun --check over a table of scripts: one line a finding, on the
// standard output, in the form editors jump to; no port, no file written.
TEST(CheckMode, NamesEachLineThatWouldGoWrong) {
  // `out` is the whole of standard output, with the findings in script order. A clean script gives
  // 0 and no output, and one finding is enough for 1.
  struct Script {
    const char* what;
    std::string script;
    int exit_code;
    std::string out;
  };
  // Four letters of ATDT and these 50 digits make the 54 characters named in the finding.
  const std::string long_dial(50, '5');
  // One character more than the 29 a transfer takes, so the limit itself is tested.
  const std::string long_name(30, 'n');
  const std::vector<Script> table = {
      {"clean",
       "rem a comment\nc ATZ OK\nl ATDT5551234\na login: demo\na Password: garden\nl  \n"
       "j mail\nm message.txt\nx upload.bin put \"x\" into y\nf - garden.txt 50\n"
       "y Default Weekly figures\ny Weekly figures\n1s hi\n4e  \n",
       0, ""},
      {"CR LF line ends", "c ATZ OK\r\ne  \r\n", 0, ""},
      {"comments of any length, skipped in silence",
       "rem " + std::string(90, 'r') + "\nREM  " + std::string(90, 'r') + "\ne  \n", 0, ""},
      {"unknown letters", "C ATZ OK\ng mail\nb x y\ne  \n", 1,
       "script.bed:1: unknown command letter C (\"C ATZ OK\"), skipped (the letters are lower "
       "case: c)\n"
       "script.bed:2: unknown command letter g (\"g mail\"), skipped\n"
       "script.bed:3: unknown command letter b (\"b x y\"), skipped\n"},
      {"condition digits", "5s hi\n12s hi\n3  x\ne  \n", 1,
       "script.bed:1: condition digit 5 names no condition (\"5s hi\"), skipped (the digits are 1 "
       "to 4)\n"
       "script.bed:2: condition digits 12 name no condition (\"12s hi\"), skipped (one digit, 1 to "
       "4, before the letter)\n"
       "script.bed:3: condition digit 3 without a command letter (\"3  x\"), skipped\n"},
      {"a first word longer than its letter", "remark the greeting is read\nend  \n4send hi\n", 1,
       "script.bed:1: first word remark is read as its letter r (\"remark the greeting is read\"): "
       "the keyboard until ESC\n"
       "script.bed:2: first word end is read as its letter e (\"end  \"): the end of the session\n"
       "script.bed:3: first word 4send is read as its letter s (\"4send hi\"): send a line\n"},
      {"long and short lines", std::string(80, 's') + "\ne\nl\n4e\nab\nc ATZ OK\n", 1,
       "script.bed:1: 80 characters; a line holds 79 at most (\"" + std::string(79, 's') +
           "\"), so it is not run\n"
           "script.bed:2: a line of 2 characters or fewer is not read (\"e\") (write it as \"e\" "
           "and two blanks)\n"
           "script.bed:3: a line of 2 characters or fewer is not read (\"l\") (write it as \"l\" "
           "and two blanks)\n"
           "script.bed:4: a line of 2 characters or fewer is not read (\"4e\") (write it as \"4e\" "
           "and two blanks)\n"
           "script.bed:5: a line of 2 characters or fewer is not read (\"ab\")\n"
           "script.bed:6: no e line marks the session complete, so it ends \"aborted,\"\n"},
      {"no e line", "c ATZ OK\n", 1,
       "script.bed:1: no e line marks the session complete, so it ends \"aborted,\"\n"},
      {"an empty script", "", 1,
       "script.bed:1: no e line marks the session complete, so it ends \"aborted,\"\n"},
      {"missing arguments",
       "c ATZ\na  \nm  \nf - \na Password:\ny  \nf garden.txt 50\nd nothing here\ne  \n", 1,
       "script.bed:1: c needs the command to send and the text to wait for (\"c ATZ\")\n"
       "script.bed:2: a needs the prompt to wait for (and the answer) (\"a  \")\n"
       "script.bed:3: m needs the message file (\"m  \")\n"
       "script.bed:4: f needs the forum and the capture file (\"f - \")\n"
       "script.bed:5: a without an answer (\"a Password:\"), so the prompt gets an empty line\n"
       "script.bed:6: y without a text (\"y  \"), so its statements name no file description\n"
       "script.bed:7: f without its \"-\" (\"f garden.txt 50\"), so the capture file is 50\n"
       "script.bed:8: letter d does nothing (\"d nothing here\"), so the line is left out\n"},
      {"files", "m absent.txt\nx folder\nm flat.txt\nf - folder 5\ne  \n", 1,
       "script.bed:1: file absent.txt: No such file or directory (\"m absent.txt\")\n"
       "script.bed:2: file folder: a directory, not a regular file (\"x folder\")\n"
       "script.bed:3: message file flat.txt has no line ends at all (\"m flat.txt\")\n"
       "script.bed:4: file folder: a directory, not a regular file (\"f - folder 5\")\n"},
      {"transfer names too long",
       "x " + long_name + "\ny " + long_name + " the figures\ny Default the figures\ne  \n", 1,
       "script.bed:1: file name " + long_name +
           " is longer than the 29 characters a transfer takes (\"x " + long_name +
           "\")\n"
           "script.bed:2: file name " +
           long_name + " is longer than the 29 characters a transfer takes (\"y " + long_name +
           " the figures\"), so the download fails\n"},
      {"dial command too long", "l ATDT" + long_dial + "\ne  \n", 1,
       "script.bed:1: dial command of 54 characters; the modem takes 41 (\"l ATDT" + long_dial +
           "\"), so it is not dialled\n"},
      {"a password is not shown", "a Password: garden\nG Password: garden\ne  \n", 1,
       "script.bed:2: unknown command letter G (\"G Password: *\"), skipped\n"},
      {"no final line end", "c ATZ OK\ne  ", 1,
       "script.bed:2: the last line has no line end (\"e  \"), so it is not run\n"
       "script.bed:2: no e line marks the session complete, so it ends \"aborted,\"\n"},
  };
  for (const Script& c : table) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir;
    // Every row gets the same companions, though few name them. The clean script counts on
    // message.txt and upload.bin being there, while flat.txt and the folder serve the row about
    // files.
    testsupport::write_file("script.bed", c.script);
    testsupport::write_file("message.txt", "Hello,\nthe meeting is on.\n");
    testsupport::write_file("upload.bin", std::string(300, '\x01'));
    // Without a line end this cannot be a message file. upload.bin has none either but passes,
    // because it is named by an x line and not by m.
    testsupport::write_file("flat.txt", "no line end at all");
    ASSERT_EQ(mkdir("folder", 0755), 0);
    const std::vector<std::string> before = listing();
    // No COM2 link exists in this directory, so the check has to manage without a port.
    const Outcome o = run(SESSIONRUN_BINARY, {"--check"}, "/tmp/check_" + std::to_string(getpid()));
    EXPECT_EQ(o.exit_code, c.exit_code);
    EXPECT_EQ(o.out, c.out);
    // Findings belong on standard output; standard error is kept for a check that could not be
    // made, as at the end of this test.
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(listing(), before) << "no file made";
  }
  // A new directory, this time with no script.bed in it.
  testsupport::ScratchDir dir;
  const Outcome o = run(SESSIONRUN_BINARY, {"--check"}, "/tmp/check_" + std::to_string(getpid()));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "sessionrun: cannot open script.bed: No such file or directory\n");
}

// --check DIR checks the script in DIR, with the files it names relative to
// DIR, and names it as DIR/script.bed; the session's arguments after
// --check name no directory.
TEST(CheckMode, ADirectoryGivenIsTheScriptsOwn) {
  testsupport::ScratchDir dir;
  ASSERT_EQ(mkdir("front", 0755), 0);
  testsupport::write_file("front/script.bed", "m message.txt\nm absent.txt\ne  \n");
  testsupport::write_file("front/message.txt", "Hello,\n");
  // A clean script in the current directory tells the two apart: the row with the session's
  // arguments expects 0 and silence, which front's script would not give.
  testsupport::write_file("script.bed", "e  \n");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  // Starts at the slash so that each row can put its directory in front. Even "front/" is expected
  // to give "front/script.bed", with a single slash.
  const std::string found =
      "/script.bed:2: file absent.txt: No such file or directory (\"m "
      "absent.txt\")\n";
  const std::vector<Case> cases = {
      {{"--check", "front"}, 1, "front" + found, ""},
      {{"--check", "front/"}, 1, "front" + found, ""},
      {{"--check=front"}, 1, "front" + found, ""},
      {{"--check", "1", "2400", "2", "1", "x", "y"}, 0, "", ""},
      {{"--check", "nowhere"},
       1,
       "",
       "sessionrun: cannot check nowhere: No such file or directory\n"},
      {{"--check", "front/message.txt"},
       1,
       "",
       "sessionrun: cannot check front/message.txt: Not a directory\n"},
  };
  for (const Case& c : cases) {
    // The last argument is enough to tell the rows apart.
    SCOPED_TRACE(c.args.back());
    const std::vector<std::string> before = listing();
    const Outcome o = run(SESSIONRUN_BINARY, c.args, "/tmp/check_" + std::to_string(getpid()));
    EXPECT_EQ(o.exit_code, c.exit_code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(listing(), before) << "no file made";
  }
}

}  // namespace
