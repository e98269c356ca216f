// SPDX-License-Identifier: MIT
// Whole sessions that read a forum: the new-message request, the name
// question and the refusal of nonmembers.
#include <gtest/gtest.h>

#include <string>

#include "kits/sim/sim_kit.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::read_file;
using testsupport::ScratchDir;

// Writes the script to script.bed and runs a whole session on it before returning. The simulated
// forum must therefore have its rules beforehand, and each test also makes its ScratchDir first.
// What the session did is read afterwards from the sent bytes, forum.cap and script.res.
int run(const std::string& script) {
  testsupport::write_file("script.bed", script);
  return testsupport::run_sessionrun(testsupport::front_end_args());
}

// The highest message number, 57, is the figure the requests are worked out from: with 50 as the
// last one read, 57 - 50 gives "HIGH 7".
constexpr const char* kAnnounce = "\r\nThis forum contains messages 1 to 57\r\nFORUM> ";

struct CountCase {
  const char* last_read;
  const char* request;  // what the forum is asked, or "" when nothing is
  const char* highest = "57";
};

TEST(ForumSession, AsksForTheMessagesSinceTheLastOneRead) {
  // The count is the highest message less the last one read: 57 - 56 gives "HIGH 1". Nothing is
  // left to count at 57, 80 or 99999, and the request becomes "HIGH NEW". The last row, 40000 -
  // 39990 = 10, uses numbers above 32767, which signed 16-bit arithmetic could not hold.
  const CountCase cases[] = {
      {"50", "HIGH 7\r"},   {"56", "HIGH 1\r"},      {"57", "HIGH NEW\r"},
      {"80", "HIGH NEW\r"}, {"99999", "HIGH NEW\r"}, {"39990", "HIGH 10\r", "40000"},
  };
  for (const CountCase& c : cases) {
    sim::reset();
    ScratchDir dir;
    const std::string announce =
        "\r\nThis forum contains messages 1 to " + std::string(c.highest) + "\r\nFORUM> ";
    sim::rule("forum foo\r", announce, 5);
    // The reply says "7 messages marked" whatever was asked, so one expected capture serves every
    // row.
    sim::rule(c.request, "\r\n7 messages marked\r\nFORUM> ", 5);
    sim::rule("read new ns\r", "\r\nMessage 51\r\nFrom: A. Writer\r\nRates are up.\r\nFORUM> ", 5);
    ASSERT_EQ(run("s forum foo\n"
                  "f x forum.cap " +
                  std::string(c.last_read) +
                  "\n"
                  "w FORUM>\n"
                  "t  \n"
                  "e  \n"),
              0);
    EXPECT_EQ(sim::sent(), "forum foo\r" + std::string(c.request) + "read new ns\r") << c.last_read;
    // The capture holds what the forum sent, from the announcement on, and none of the requests
    // sent to it.
    EXPECT_EQ(read_file("forum.cap"),
              announce +
                  "\r\n7 messages marked\r\nFORUM> "
                  "\r\nMessage 51\r\nFrom: A. Writer\r\nRates are up.\r\nFORUM> ")
        << c.last_read;
    EXPECT_EQ(read_file("script.res"), "put \"OK,\" into feedback\r\n");
  }
}

TEST(ForumSession, LastReadZeroIgnoresTheAnnouncement) {
  sim::reset();
  ScratchDir dir;
  sim::rule("forum foo\r", kAnnounce, 5);
  ASSERT_EQ(run("s forum foo\nf x forum.cap 0\ne  \n"), 0);
  // A count from 0 would ask for "HIGH 57"; instead neither a count request nor "read new ns" goes
  // out, while the announcement is still captured.
  EXPECT_EQ(sim::sent(), "forum foo\r");
  EXPECT_EQ(read_file("forum.cap"), "\r\nThis forum contains messages 1 to 57\r\nFORUM> ");
}

TEST(ForumSession, NoForumPromptStillEndsTheCommand) {
  // The forum announces its messages but never shows its prompt: both
  // answers give up, nothing is sent, and the script goes on.
  sim::reset();
  ScratchDir dir;
  sim::rule("forum foo\r", "\r\nThis forum contains messages 1 to 57\r\n", 5);
  ASSERT_EQ(run("s forum foo\nf x forum.cap 50\ns next\ne  \n"), 0);
  // "next" comes from the script line after the f line, so its presence shows that the command
  // came to an end without a prompt.
  EXPECT_EQ(sim::sent(), "forum foo\rnext\r");
}

TEST(ForumSession, AnswersTheNameQuestionWithPauses) {
  sim::reset();
  ScratchDir dir;
  sim::rule("forum foo\r", "\r\nPlease enter your first and last name: ", 5);
  // The announcement comes only in reply to "Y", so "HIGH 7" can be worked out only if the forum
  // is read again after the name has been answered.
  sim::rule("Y\r", kAnnounce, 5);
  sim::rule("HIGH 7\r", "\r\nFORUM> ", 5);
  ASSERT_EQ(run("s forum foo\nf x forum.cap 50\ne  \n"), 0);

  const std::string answer = "forum foo\rFirst Last\r\rY\rHIGH 7\rread new ns\r";
  // This has to stop the test on a mismatch: the positions below are found in the expected text
  // but index the ticks of the bytes really sent.
  ASSERT_EQ(sim::sent(), answer);
  // One 20-tick pass after the name, three after the lone CR.
  const std::vector<uint32_t>& ticks = sim::sent_ticks();
  // Positions of single sent bytes: "Last" starts at 16, so the CR after the name is byte 20, the
  // lone CR byte 21 and "Y" byte 22.
  const std::size_t name_end = answer.find("Last\r") + 4;
  const std::size_t lone_cr = name_end + 1;
  const std::size_t y = lone_cr + 1;
  // A pass lasts 20 ticks, so the pauses are at least 20 and 3 * 20 = 60 ticks; the upper bounds
  // leave a few ticks for the sending itself.
  EXPECT_GE(ticks[lone_cr] - ticks[name_end], 20u);
  EXPECT_LE(ticks[lone_cr] - ticks[name_end], 22u);
  EXPECT_GE(ticks[y] - ticks[lone_cr], 60u);
  EXPECT_LE(ticks[y] - ticks[lone_cr], 64u);
  EXPECT_EQ(read_file("forum.cap"),
            "\r\nPlease enter your first and last name: "
            "\r\nThis forum contains messages 1 to 57\r\nFORUM> \r\nFORUM> ");
}

TEST(ForumSession, AStopInsideTheNameAnswerEndsItThere) {
  sim::reset();
  ScratchDir dir;
  sim::rule("forum foo\r", "\r\nPlease enter your first and last name: ", 5);
  sim::rule("Last\r", sim::stop_request(), 5);  // inside the pause after the name
  ASSERT_EQ(run("s forum foo\nf x forum.cap 50\ne  \n"), 0);
  // The lone CR and the "Y" that would follow the name are missing, so the stop is noticed between
  // the parts of the answer and not only after it.
  EXPECT_EQ(sim::sent(), "forum foo\rFirst Last\r");
  EXPECT_EQ(read_file("script.res"), "put \"aborted,\" into feedback\r\n");
}

TEST(ForumSession, NonmemberClosesTheCaptureAndSkipsPlainLines) {
  sim::reset();
  ScratchDir dir;
  // The prompt comes in the same reply as the refusal but is missing from the expected capture:
  // the file is closed right after the nonmember line.
  sim::rule("forum foo\r", "\r\nSorry, you are a nonmember of this forum.\r\nFORUM> ", 5);
  ASSERT_EQ(run("s forum foo\n"
                "f x forum.cap 50\n"
                "s skipped\n"
                "h put \"skipped\" into x\n"
                "c exit Bye\n"
                "4s back\n"
                "p 1\n"  // what comes now no longer reaches the closed capture
                "s after\n"
                "h put \"after\" into x\n"
                "e  \n"),
            0);
  // "skipped" appears neither here nor in script.res. From the line with digit 4 on, lines without
  // a digit run again, which "after" shows in both places.
  EXPECT_EQ(sim::sent(),
            "forum foo\r\x1a"
            "back\rafter\r");
  EXPECT_EQ(read_file("forum.cap"), "\r\nSorry, you are a nonmember of this forum.\r\n");
  EXPECT_EQ(read_file("script.res"), "put \"after\" into x\r\nput \"OK,\" into feedback\r\n");
}

TEST(ForumSession, UnwritableCaptureFileStillReadsTheForum) {
  sim::reset();
  ScratchDir dir;
  sim::rule("forum foo\r", kAnnounce, 5);
  sim::rule("HIGH 7\r", "\r\nFORUM> ", 5);
  // The directory does not exist, so the file cannot be opened; the requests must still be the
  // ones a writable capture would give.
  ASSERT_EQ(run("s forum foo\nf x no/such/dir/forum.cap 50\ne  \n"), 0);
  EXPECT_EQ(sim::sent(), "forum foo\rHIGH 7\rread new ns\r");
}

}  // namespace
