// SPDX-License-Identifier: MIT
// The writer of script.res.
#include "sessionrun/session/result_script.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kits/sim/sim_kit.h"
#include "sessionrun/session/session_state.h"
#include "tests/support/session_fixture.h"

namespace {

class ResultScript : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    // The writers work on the global session, so whatever an earlier test left in it is cleared
    // first. Doing this after the fopen would lose the new file handle.
    session = SessionState{};
    session.result_file = std::fopen("script.res", "wb");
    ASSERT_NE(session.result_file, nullptr);
  }
  // Closes the file before reading it back, so call it once, as the last step of a test; the null
  // pointer then turns later writes into no-ops.
  std::string written() {
    std::fclose(session.result_file);
    session.result_file = nullptr;
    return testsupport::read_file("script.res");
  }
  testsupport::ScratchDir dir;
};

TEST_F(ResultScript, LoggerStampsUseATwelveHourClock) {
  struct {
    // Hour 0 becomes 12, 13 becomes 1 and 23 becomes 11. Minutes have two digits, hours no leading
    // zero, and nothing tells morning from afternoon.
    int16_t hour, minute;
  } const times[] = {{0, 5}, {12, 30}, {13, 7}, {9, 3}, {23, 59}, {1, 0}};
  for (const auto& t : times) {
    sim::set_local_time(t.hour, t.minute);
    write_logger("Online!");
  }
  EXPECT_EQ(written(),
            "logger \"12:05 Online!\"\r\n"
            "logger \"12:30 Online!\"\r\n"
            "logger \"1:07 Online!\"\r\n"
            "logger \"9:03 Online!\"\r\n"
            "logger \"11:59 Online!\"\r\n"
            "logger \"1:00 Online!\"\r\n");
}

TEST_F(ResultScript, TextsAreWrittenUnchanged) {
  // Percent signs would be taken as conversions if a text were ever used as a printf format; here
  // they must come out as they went in.
  write_statement("put \"100%s %d\" into fld \"status\"");
  write_logger("50% done %s");
  write_statement("");
  EXPECT_EQ(written(),
            "put \"100%s %d\" into fld \"status\"\r\n"
            "logger \"12:00 50% done %s\"\r\n"
            "\r\n");
}

TEST_F(ResultScript, FeedbackFollowsCompleted) {
  // The flag is read at each call. Two calls give two lines here because guard_result_file() was
  // not called; a guarded file takes one.
  write_feedback();
  session.completed = 1;
  write_feedback();
  EXPECT_EQ(written(), "put \"aborted,\" into feedback\r\nput \"OK,\" into feedback\r\n");
}

// Does not use the fixture, which would open script.res. A fresh SessionState has no result file,
// and each writer must then return without a message or a new file.
TEST(ResultScriptClosed, NothingHappensWithoutTheFile) {
  testsupport::ScratchDir dir;
  session = SessionState{};
  ::testing::internal::CaptureStderr();
  write_statement("x");
  write_logger("x");
  write_feedback();
  guard_result_file();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(ResultScript, EachStatementIsInTheFileAsSoonAsItIsWritten) {
  write_statement("put \"one\" into x");
  // Read while the stream is still open, so the text must have been flushed already. Lines written
  // so far then survive a sudden end of the process.
  EXPECT_EQ(testsupport::read_file("script.res"), "put \"one\" into x\r\n");
  write_logger("Online!");
  EXPECT_EQ(testsupport::read_file("script.res"),
            "put \"one\" into x\r\nlogger \"12:00 Online!\"\r\n");
}

// A guarded file ends with one feedback line however the process leaves:
// through exit() in the middle of a session, or after its own feedback.
TEST_F(ResultScript, AGuardedFileEndsWithOneFeedbackLineAtExit) {
  struct Case {
    const char* what;
    bool feedback_first;
    int16_t completed;
    std::string expected;
  };
  const Case cases[] = {
      {"exit mid-session", false, 0, "put \"s\" into x\r\nput \"aborted,\" into feedback\r\n"},
      {"exit mid-session after the end mark", false, 1,
       "put \"s\" into x\r\nput \"OK,\" into feedback\r\n"},
      {"exit after the feedback", true, 0,
       "put \"s\" into x\r\nput \"aborted,\" into feedback\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::fclose(session.result_file);
    // Opening with "wb" empties the file, so each case starts clean. The child inherits the stream
    // across the fork.
    session.result_file = std::fopen("script.res", "wb");
    // The line under test is written during exit(), which would end the test program itself, so a
    // child process does the exiting.
    const pid_t child = fork();
    if (child == 0) {
      guard_result_file();
      // Set after the guard is in place: the closing line must follow the flag as it stands at
      // exit.
      session.completed = c.completed;
      write_statement("put \"s\" into x");
      if (c.feedback_first) {
        write_feedback();
        write_feedback();  // the guarded file takes only one
      }
      // Runs the exit handlers, which _exit() would skip. The parent checks for 3 to see that the
      // guard leaves the exit status alone.
      std::exit(3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(testsupport::read_file("script.res"), c.expected);
  }
}

TEST(ResultScriptUnwritable, IsSaidOnceAndTheSessionRunsAsUsual) {
  testsupport::ScratchDir dir;
  sim::reset();
  testsupport::write_file("script.bed", "h put \"a\" into x\nh put \"b\" into x\ne  \n");
  // On Linux this device can be opened, but writes to it fail with "No space left on device". The
  // failure thus comes at the first write, not at creation, and the later statements must not
  // repeat the message.
  ASSERT_EQ(symlink("/dev/full", "script.res"), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(testsupport::run_sessionrun(testsupport::front_end_args()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "sessionrun: script.res: cannot be written: No space left on device\n");
  EXPECT_TRUE(sim::has_event("close"));
}

}  // namespace
