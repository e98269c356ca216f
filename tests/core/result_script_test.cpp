// The writer of script.res.
#include "sessionrun/core/result_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kits/sim/sim_kit.h"
#include "sessionrun/core/session_state.h"
#include "tests/support/session_fixture.h"

namespace {

// Checks the bytes that the script.res writer leaves in a real file. SetUp resets the simulated
// kit and the global session before it opens the file, and a test then writes through the global
// session. written() closes the file, clears the handle and reads the text back, so it belongs
// once in a test, after the last write.
class ResultScript : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    session = SessionState{};
    session.result_file = std::fopen("script.res", "wb");
    ASSERT_NE(session.result_file, nullptr);
  }
  std::string written() {
    std::fclose(session.result_file);
    session.result_file = nullptr;
    return testsupport::read_file("script.res");
  }
  testsupport::ScratchDir dir;
};

TEST_F(ResultScript, LoggerStampsUseATwelveHourClock) {
  // Hours 0 and 12 both print as 12 and hours from 13 lose 12, so 13:07 becomes 1:07. The minute
  // keeps two digits; the hour gets no leading zero.
  struct {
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
  // The percent signs must come out as they went in, so a text can't serve as a printf format.
  write_statement("put \"100%s %d\" into fld \"status\"");
  write_logger("50% done %s");
  write_statement("");
  EXPECT_EQ(written(),
            "put \"100%s %d\" into fld \"status\"\r\n"
            "logger \"12:00 50% done %s\"\r\n"
            "\r\n");
}

TEST_F(ResultScript, FeedbackFollowsCompleted) {
  write_feedback();
  session.completed = 1;
  write_feedback();
  EXPECT_EQ(written(), "put \"aborted,\" into feedback\r\nput \"OK,\" into feedback\r\n");
}

TEST(ResultScriptClosed, NothingHappensWithoutTheFile) {
  session = SessionState{};
  write_statement("x");
  write_logger("x");
  write_feedback();
  SUCCEED();
}

}  // namespace
