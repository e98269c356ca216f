// SPDX-License-Identifier: MIT
// The entry: command line, port, session files and the end of a session.
#include "sessionrun/script/session_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kits/sim/sim_kit.h"
#include "sessionrun/session/session_state.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::file_exists;
using testsupport::front_end_args;
using testsupport::read_file;
using testsupport::run_sessionrun;
using testsupport::write_file;

// The screen names the port as the command line does, 2, while the simulator's events count from
// zero and say "open 1 2400". The text ends without a newline, so kClosing has to begin with one.
const std::string kStartUp =
    "The Larkvane:  MCI Mail session initializing...\n"
    "Press ESC to abort at any time.\n"
    "Port 2 open at 2400 Baud\n"
    "Dialing... ";
const std::string kClosing = "\nDisconnecting...\n\nReturning to The Larkvane...\r";
const std::string kAborted = "put \"aborted,\" into feedback\r\n";

// gtest builds a new fixture for each test, so every test starts with its own ScratchDir and a
// reset simulator. A test that checks the screen or events of a second run calls sim::reset() in
// between, or it would still see those of the first.
class Entry : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
  testsupport::ScratchDir dir;
};

std::vector<std::string> args(const char* mode, const char* speed, const char* com) {
  return {mode, speed, com, "1", "x", "y", "First", "Last"};
}

// Rows where the port is never opened: nothing shown, no file made.
struct RefusedCase {
  // Becomes the last part of the gtest test name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> args;
  // What the simulator answers to an open. It matters where the arguments are good enough to get
  // that far: DeviceInUse answers -3 and the exit code is the positive 3.
  int16_t open_result;
  int exit_code;
};

class EntryRefused : public ::testing::TestWithParam<RefusedCase> {
 protected:
  void SetUp() override { sim::reset(); }
  testsupport::ScratchDir dir;
};

TEST_P(EntryRefused, NothingShownNoFileMade) {
  const RefusedCase& c = GetParam();
  // A valid script is in place so that the refusal cannot come from a missing one, which also ends
  // with 1 but puts a message on the screen.
  write_file("script.bed", "e  \n");
  sim::set_open_result(c.open_result);
  EXPECT_EQ(run_sessionrun(c.args), c.exit_code);
  EXPECT_EQ(sim::screen(), "");
  EXPECT_FALSE(file_exists("script.res"));
  EXPECT_FALSE(file_exists("Session.TMP"));
  EXPECT_FALSE(sim::has_event("open 1 2400"));
  EXPECT_TRUE(sim::sent().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EntryRefused,
    ::testing::Values(RefusedCase{"Com5", args("1", "2400", "5"), 0, 1},
                      RefusedCase{"Speed38400", args("1", "38400", "2"), 0, 7},
                      RefusedCase{"Com0", args("1", "2400", "0"), 0, 2},
                      RefusedCase{"DeviceInUse", args("1", "2400", "2"), -3, 3},
                      RefusedCase{"FewerThanFourArguments", {"1", "2400", "2"}, 0, 1},
                      RefusedCase{"NoArguments", {}, 0, 1}),
    [](const auto& row) { return std::string(row.param.name); });

// Exit code 0 does not mean a completed session: without an e line the run still ends normally,
// and script.res is where the abort is told.
TEST_F(Entry, EmptyScriptShowsTheTextsHangsUpAndReportsAborted) {
  write_file("script.bed", "");
  EXPECT_EQ(run_sessionrun(front_end_args()), 0);
  EXPECT_EQ(sim::screen(), kStartUp + kClosing);
  EXPECT_EQ(read_file("script.res"), kAborted);
  EXPECT_TRUE(file_exists("Session.TMP"));
  std::vector<std::string> events;
  for (const sim::Event& e : sim::events()) events.push_back(e.what);
  // The list is compared whole, so an extra or reordered event fails the test. DTR and RTS fall
  // before the restore, and close comes last.
  EXPECT_EQ(events, (std::vector<std::string>{"open 1 2400", "flush 3", "flow 0", "DTR 0", "RTS 0",
                                              "restore", "close"}));
  EXPECT_FALSE(sim::port_is_open());
}

TEST_F(Entry, EndMarkGivesOk) {
  write_file("script.bed", "e  \n");
  EXPECT_EQ(run_sessionrun(front_end_args()), 0);
  EXPECT_EQ(read_file("script.res"), "put \"OK,\" into feedback\r\n");
}

TEST_F(Entry, WithoutCarrierTheLineIsNotDroppedButPendingInputIsShown) {
  // The answer is still waiting when the script ends.
  sim::always("ATH\r", sim::send("NO CARRIER\r\n"));
  // A second rule on the same command: ATH brings both the answer and the loss of carrier. With
  // the carrier gone, the end of the session skips DTR and restore but must still close the port.
  sim::always("ATH\r", sim::carrier(false));
  write_file("script.bed", "s ATH\n");
  EXPECT_EQ(run_sessionrun(front_end_args()), 0);
  EXPECT_FALSE(sim::has_event("DTR 0"));
  EXPECT_FALSE(sim::has_event("restore"));
  EXPECT_TRUE(sim::has_event("close"));
  EXPECT_NE(sim::screen().find("NO CARRIER"), std::string::npos);
}

TEST_F(Entry, LowSpeedOpensThePortButRunsNoLine) {
  // The e line would give "OK," if it ran, so the aborted feedback below shows that no line was
  // reached.
  write_file("script.bed", "s hello\ne  \n");
  EXPECT_EQ(run_sessionrun(args("1", "110", "2")), 0);
  EXPECT_TRUE(sim::has_event("open 1 110"));
  // Spelled out because kStartUp has 2400 Baud built in.
  EXPECT_EQ(sim::screen(),
            "The Larkvane:  MCI Mail session initializing...\n"
            "Press ESC to abort at any time.\n"
            "Port 2 open at 110 Baud\n"
            "Dialing... " +
                kClosing);
  EXPECT_EQ(read_file("script.res"), kAborted);
  EXPECT_EQ(sim::sent(), "");
}

TEST_F(Entry, ThreeHundredBaudIsTheSlowestSpeedThatRunsTheScript) {
  struct Case {
    const char* speed;
    const char* sent;
  };
  for (const Case c : {Case{"299", ""}, Case{"300", "hello\r"}}) {
    SCOPED_TRACE(c.speed);
    sim::reset();
    write_file("script.bed", "s hello\n");
    EXPECT_EQ(run_sessionrun(args("1", c.speed, "2")), 0);
    EXPECT_EQ(sim::sent(), c.sent);
  }
}

TEST_F(Entry, Com3AndCom4AreDefinedFromThePortTable) {
  write_file("script.bed", "");
  EXPECT_EQ(run_sessionrun(args("1", "2400", "3")), 0);
  EXPECT_TRUE(sim::has_event("define 2 0x3e8 12 32 4"));
  // Clears the recorded events but not the scratch directory, so the same script.bed serves all
  // three runs.
  sim::reset();
  EXPECT_EQ(run_sessionrun(args("1", "2400", "4")), 0);
  EXPECT_TRUE(sim::has_event("define 3 0x2e8 11 32 3"));
  sim::reset();
  EXPECT_EQ(run_sessionrun(args("1", "2400", "2")), 0);
  // rfind with position 0 can match at the start alone, so a result other than 0 means the event
  // does not begin with "define". COM2 must be opened without being defined first.
  for (const sim::Event& e : sim::events()) EXPECT_NE(e.what.rfind("define", 0), 0u) << e.what;
}

TEST_F(Entry, DefineFailureEndsWithTheKitCode) {
  write_file("script.bed", "");
  // Kit errors are negative and the exit code is their positive, here -7 to 7. The define comes
  // before the open, so there is no port to close.
  sim::set_define_result(-7);
  EXPECT_EQ(run_sessionrun(args("1", "2400", "3")), 7);
  EXPECT_FALSE(sim::port_is_open());
  EXPECT_FALSE(file_exists("script.res"));
}

TEST_F(Entry, EnableFailureHangsUpAndClosesWithoutFiles) {
  write_file("script.bed", "");
  // Unlike a define failure, this one comes when the port is already open, so the line must be
  // dropped and the port closed before the exit.
  sim::set_enable_result(-6);
  EXPECT_EQ(run_sessionrun(front_end_args()), 6);
  EXPECT_EQ(sim::screen(), "");
  EXPECT_FALSE(file_exists("script.res"));
  EXPECT_TRUE(sim::has_event("DTR 0"));
  EXPECT_TRUE(sim::has_event("close"));
}

TEST_F(Entry, ResultFileThatCannotBeCreated) {
  write_file("script.bed", "e  \n");
  // A directory of that name makes the creation fail whatever the user's rights are, which removed
  // write permission would not do for root.
  ASSERT_EQ(mkdir("script.res", 0700), 0);
  EXPECT_EQ(run_sessionrun(front_end_args()), 1);
  EXPECT_EQ(sim::screen(), "CAN NOT OPEN RESULT FILE!\n");
  EXPECT_TRUE(sim::has_event("close"));
}

TEST_F(Entry, ScriptFileThatCannotBeOpened) {
  EXPECT_EQ(run_sessionrun(front_end_args()), 1);
  EXPECT_EQ(sim::screen(), "CAN NOT OPEN SCRIPT FILE!\n");
  // script.res is created before the script is opened, so it already exists and gets its feedback
  // line; Session.TMP comes later and is not made.
  EXPECT_EQ(read_file("script.res"), kAborted);
  EXPECT_FALSE(file_exists("Session.TMP"));
}

TEST_F(Entry, OnlyARegularFileIsAScript) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer. Each returns the result of
    // its system call, 0 on success.
    int (*make)();
  };
  const Case cases[] = {
      {"a FIFO, which would block the open", [] { return mkfifo("script.bed", 0600); }},
      {"an endless device", [] { return symlink("/dev/zero", "script.bed"); }},
      {"a directory", [] { return mkdir("script.bed", 0700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    ASSERT_EQ(c.make(), 0);
    EXPECT_EQ(run_sessionrun(front_end_args()), 1);
    EXPECT_EQ(sim::screen(), "CAN NOT OPEN SCRIPT FILE!\n");
    EXPECT_EQ(read_file("script.res"), kAborted);
    // The next case makes the same name and would fail if it still existed. For the symlink this
    // removes the link, not the device it points to.
    std::filesystem::remove("script.bed");
  }
}

TEST_F(Entry, SessionLogThatCannotBeCreated) {
  write_file("script.bed", "e  \n");
  // The log is created after script.res but before the start-up texts, hence a feedback line in
  // the file and an empty screen.
  ASSERT_EQ(mkdir("Session.TMP", 0700), 0);
  EXPECT_EQ(run_sessionrun(front_end_args()), 1);
  EXPECT_EQ(sim::screen(), "");
  EXPECT_EQ(read_file("script.res"), kAborted);
}

TEST_F(Entry, HelpAndVersionPrintAndTouchNothing) {
  EXPECT_EQ(run_sessionrun({"--help"}), 0);
  EXPECT_EQ(sim::screen().rfind("usage: sessionrun", 0), 0u);
  sim::reset();
  EXPECT_EQ(run_sessionrun({"--version"}), 0);
  EXPECT_EQ(sim::screen().rfind("sessionrun ", 0), 0u);
  EXPECT_TRUE(sim::events().empty());
  EXPECT_FALSE(file_exists("script.res"));
}

TEST_F(Entry, ModeArgumentSetsTheDialectMailAndTransferType) {
  // The mode works as two bits: the low one sets fetch_new_mail, the high one m2_mode, and
  // transfer_type is 0 when the high one is set, else 2. Mode "3" therefore gives 1, 1, 0.
  struct {
    const char* mode;
    int16_t fetch, m2, type;
  } const cases[] = {{"0", 0, 0, 2}, {"1", 1, 0, 2}, {"2", 0, 1, 0}, {"3", 1, 1, 0}};
  for (const auto& c : cases) {
    sim::reset();
    // With no script lines to change them, the session's fields still hold after the run what the
    // command line set.
    write_file("script.bed", "");
    ASSERT_EQ(run_sessionrun(args(c.mode, "2400", "2")), 0);
    EXPECT_EQ(session.fetch_new_mail, c.fetch) << c.mode;
    EXPECT_EQ(session.m2_mode, c.m2) << c.mode;
    EXPECT_EQ(session.transfer_type, c.type) << c.mode;
    EXPECT_EQ(session.dial_retries, 1);
    // Port argument "2" is stored counted from zero.
    EXPECT_EQ(session.port, 1);
  }
}

TEST_F(Entry, UserNameIsJoinedAndCutToItsBuffer) {
  write_file("script.bed", "");
  ASSERT_EQ(run_sessionrun({"1", "2400", "2", "1", "x", "y", "First", "Last"}), 0);
  EXPECT_STREQ(session.user_name.data(), "First Last");
  ASSERT_EQ(run_sessionrun({"1", "2400", "2", "1", "x", "y", "Anne", "Marie", "Smith"}), 0);
  EXPECT_STREQ(session.user_name.data(), "Anne Marie Smith");
  const std::string longer(60, 'n');
  ASSERT_EQ(run_sessionrun({"1", "2400", "2", "1", "x", "y", longer}), 0);
  // Of the 60 letters 39 are kept, followed by the terminating NUL that reading the buffer as a C
  // string relies on.
  EXPECT_EQ(std::string(session.user_name.data()), longer.substr(0, 39));
  // Four arguments are enough to run and carry no name. The empty result also shows that the long
  // name of the run before is not kept.
  ASSERT_EQ(run_sessionrun({"1", "2400", "2", "1"}), 0);
  EXPECT_STREQ(session.user_name.data(), "");
}

TEST_F(Entry, ASecondSessionStartsFromFreshState) {
  write_file("script.bed", "e  \n");
  ASSERT_EQ(run_sessionrun(front_end_args()), 0);
  EXPECT_EQ(session.completed, 1);
  sim::reset();
  // This script has no e line, so "OK," could come only from a completed flag left over from the
  // first run. The exact match also shows that script.res is replaced, not appended to.
  write_file("script.bed", "");
  ASSERT_EQ(run_sessionrun(front_end_args()), 0);
  EXPECT_EQ(read_file("script.res"), kAborted);
}

}  // namespace
