// Whole sessions that page through file listings until the entries are no
// longer newer than the selection date.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kits/sim/sim_kit.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::read_file;
using testsupport::ScratchDir;

int run(const std::string& script, int mode) {
  testsupport::write_file("script.bed", script);
  return testsupport::run_sessionrun(testsupport::front_end_args(mode));
}

// A page of the listing whose first entry carries the given date; the page
// ends with the service's prompt.
std::string page(const std::string& date) {
  return "\r\nFile: NEWS.ZIP  Date: " + date +
         "\r\nWeekly news\r\n"
         "File: OLD.ZIP  Date: 01-Jan-1980 00:00\r\n"
         "Press RETURN for more, or EXIT: ";
}

struct ListingCase {
  const char* what;
  int mode;            // 1: first dialect, 2: second dialect
  const char* line;    // the listing line of the script
  std::vector<std::string> pages;
  const char* paging;  // every request for a further page, in order
};

TEST(ListingSession, PagesUntilAnEntryIsNotNewer) {
  const ListingCase cases[] = {
      {"first dialect", 1, "n 22-Dec-1986 13:05",
       {page("24-Dec-1986 10:00"), page("22-Dec-1986 13:06"), page("22-dec-1986  13:05")},
       "n\rn\r"},
      {"second dialect", 2, "n 22-Dec-1986 13:05",
       {page("24-Dec-1986 10:00"), page("12/23/86-1986 00:00"), page("21-Dec-1986 23:59")},
       "b\rb\r"},
      {"first page already older", 1, "n 22-Dec-1986 13:05",
       {page("01-Dec-1986 10:00")}, ""},
      {"unreadable date ends the listing", 1, "n 22-Dec-1986 13:05",
       {page("24-Dec-1986 10:00"), page("00-Dec-1986 10:00")}, "n\r"},
      {"selection too short is no selection", 1, "n 22-D",
       {page("24-Dec-1986 10:00")}, ""},
      {"classified listing to its end marker", 1, "o 22-Dec-1986 13:05",
       {"\r\n#12 24-Dec-1986 10:00 BOATS\r\nMore: ",
        "\r\nEnd of selection reached.\r\nMore: "},
       "n\r"},
  };
  for (const ListingCase& c : cases) {
    sim::reset();
    ScratchDir dir;
    const char* next = c.mode == 2 ? "b\r" : "n\r";
    sim::rule("files\r", c.pages[0], 5);
    for (std::size_t p = 1; p < c.pages.size(); ++p) sim::rule(next, c.pages[p], 5);
    ASSERT_EQ(run("s files\n" + std::string(c.line) + "\ns done\ne  \n", c.mode), 0) << c.what;
    EXPECT_EQ(sim::sent(), "files\r" + std::string(c.paging) + "done\r") << c.what;
    EXPECT_EQ(read_file("script.res"), "put \"OK,\" into feedback\r\n") << c.what;
  }
}

TEST(ListingSession, DbasesPromptIsAnsweredAndEndsTheListing) {
  sim::reset();
  ScratchDir dir;
  sim::rule("files\r", "\r\nDbases: RATES NEWS\r\nChoose: ", 5);
  ASSERT_EQ(run("s files\nn x\ns done\ne  \n", 1), 0);
  EXPECT_EQ(sim::sent(), "files\r/\rdone\r");
}

struct FirstHitCase {
  const char* what;
  std::string page;
  const char* sent;  // after "files\r"
};

TEST(ListingSession, FirstHitSendsExitAndSkipsTheStepsThatFollow) {
  const FirstHitCase cases[] = {
      // The first dated entry stops the command: "exit", and the digit-3
      // lines after it are left out until a line with digit 4.
      {"newer entry", page("24-Dec-1986 10:00"), "exit\rfresh\rlater\r"},
      {"older entry", page("01-Dec-1986 10:00"), "exit\rfresh\rlater\r"},
      {"end marker", "\r\nEnd of selection reached.\r\nMore: ", "exit\rfresh\rlater\r"},
      // A page without any hit ends at its prompt without "exit", and the
      // database steps run.
      {"no hit", "\r\nNothing here\r\nMore: ", "step one\rstep two\rfresh\rlater\r"},
  };
  for (const FirstHitCase& c : cases) {
    sim::reset();
    ScratchDir dir;
    sim::rule("files\r", c.page, 5);
    ASSERT_EQ(run("s files\n"
                  "i 22-Dec-1986 13:05\n"
                  "3s step one\n"
                  "3s step two\n"
                  "4s fresh\n"
                  "n 22-Dec-1986 13:05\n"
                  "3s later\n"
                  "e  \n",
                  1),
              0)
        << c.what;
    // The n line after it reads the rest of the page, or silence.
    EXPECT_EQ(sim::sent(), "files\r" + std::string(c.sent)) << c.what;
  }
}

}  // namespace
