// SPDX-License-Identifier: MIT
// The listing watcher on single received lines, and whole sessions that
// page through file listings until the entries are no longer newer than the
// selection date.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "kits/serial/serial_kit.h"
#include "kits/sim/sim_kit.h"
#include "sessionrun/dialogue/listing_watch.h"
#include "sessionrun/session/session_state.h"
#include "tests/dialogue/dialogue_fixture.h"
#include "tests/support/session_fixture.h"

namespace {

class ListingWatch : public ::testing::Test {
 protected:
  void SetUp() override { open_session_line(); }
  void TearDown() override { port_close(1); }
};

struct LineCase {
  const char* what;
  int16_t classified;
  int16_t stop;
  const char* selection;
  int16_t flag;
  const char* line;
  int16_t expected;
  const char* sent;
};

constexpr const char* kSel = "22-Dec-1986 13:05";

// Results: 0 nothing, 1 end of the wanted part, 2 no readable date, 3 newer.
constexpr LineCase kLines[] = {
    {"the selection itself", 0, 0, kSel, 17, "File: A.ZIP  Date: 22-dec-1986 13:05  ", 1, ""},
    {"entry equal to the minute", 0, 0, kSel, 17, "File: A.ZIP  Date: 22-Dec-1986  13:05", 1, ""},
    {"two-digit year is no dated word", 0, 0, kSel, 17, "File: A.ZIP  Date: 22-Dec-86 13:05", 2,
     ""},
    {"entry one minute later", 0, 0, kSel, 17, "File: B.ZIP  Date: 22-Dec-1986 13:06", 3, ""},
    {"entry a year earlier", 0, 0, kSel, 17, "Date: 22-Dec-1985 13:06 more", 1, ""},
    {"date line without a date", 0, 0, kSel, 17, "File: C.ZIP  Date: unknown", 2, ""},
    {"date without time on a date line", 0, 0, kSel, 17, "Date: 23-Dec-1986", 3, ""},
    {"slash form on a date line", 0, 0, kSel, 17, "Date: 12/23/86-1986 00:00", 3, ""},
    {"unreadable date on a date line", 0, 0, kSel, 17, "Date: 00-Dec-1986 00:00", 2, ""},
    {"date line without selection", 0, 0, "", 0, "File: B.ZIP  Date: 22-Dec-1986 13:06", 0, ""},
    {"a line of text", 0, 0, kSel, 17, "Description: the weekly rates", 0, ""},
    {"Dbases: with a selection", 0, 0, kSel, 17, "Dbases: RATES, NEWS", 1, "/\r"},
    {"Dbases: without a selection", 0, 0, "", 0, "  dbases: RATES", 1, "/\r"},
    {"classified end marker", 1, 0, kSel, 17, "End of selection reached.", 1, ""},
    {"end marker outside classified", 0, 0, kSel, 17, "End of selection reached.", 0, ""},
    {"classified newer entry", 1, 0, kSel, 17, "#12 23-Dec-1986 09:00 CARS", 3, ""},
    {"classified older entry", 1, 0, kSel, 17, "#11 21-Dec-1986 09:00 CARS", 1, ""},
    {"classified text line", 1, 0, kSel, 17, "Date: whenever", 0, ""},
    {"classified Dbases: is not answered", 1, 0, kSel, 17, "Dbases:", 0, ""},
    {"first hit: no time in the entry", 0, 1, kSel, 17, "X.ZIP 22-Dec-1986 13:06", 1, ""},
    {"first hit: next day", 0, 1, kSel, 17, "X.ZIP 23-Dec-1986 00:00", 3, ""},
    {"first hit: end marker", 0, 1, kSel, 17, "End of selection reached.", 1, ""},
    {"first hit: no date", 0, 1, kSel, 17, "X.ZIP the rates", 0, ""},
    {"the first dated word counts", 0, 0, kSel, 17, "Date: 21-Dec-1986 23:59 23-Dec-1986", 1, ""},
};

TEST_F(ListingWatch, TableOfLines) {
  for (const LineCase& c : kLines) {
    ASSERT_NO_FATAL_FAILURE(open_session_line());
    session.classified_mode = c.classified;
    session.listing_stop = c.stop;
    WritableText line(c.line);
    EXPECT_EQ(watch_listing_line(c.selection, line.get(), c.flag), c.expected) << c.what;
    EXPECT_EQ(sim::sent(), c.sent) << c.what;
    port_close(1);
  }
}

TEST_F(ListingWatch, LongTextsAreCut) {
  // A selection longer than its 79 characters is looked for by its start.
  const std::string head(79, 'A');
  WritableText line("x " + head + " y");
  EXPECT_EQ(watch_listing_line((head + std::string(60, 'B')).c_str(), line.get(), 99), 1);

  // A dated word far longer than the entry text still reads as its date.
  WritableText long_word("Date: 23-Dec-1986" + std::string(120, 'Z') + " 13:05");
  EXPECT_EQ(watch_listing_line(kSel, long_word.get(), 17), 3);

  // A date line of 255 characters full of words and without a date.
  std::string many = "Date: ";
  while (many.size() < 300) many += "a ";
  WritableText crowded(many);
  EXPECT_EQ(watch_listing_line(kSel, crowded.get(), 17), 2);
  EXPECT_EQ(sim::sent(), "");
}

}  // namespace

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
  int mode;          // 1: first dialect, 2: second dialect
  const char* line;  // the listing line of the script
  std::vector<std::string> pages;
  const char* paging;  // every request for a further page, in order
};

TEST(ListingSession, PagesUntilAnEntryIsNotNewer) {
  const ListingCase cases[] = {
      {"first dialect",
       1,
       "n 22-Dec-1986 13:05",
       {page("24-Dec-1986 10:00"), page("22-Dec-1986 13:06"), page("22-dec-1986  13:05")},
       "n\rn\r"},
      {"second dialect",
       2,
       "n 22-Dec-1986 13:05",
       {page("24-Dec-1986 10:00"), page("12/23/86-1986 00:00"), page("21-Dec-1986 23:59")},
       "b\rb\r"},
      {"first page already older", 1, "n 22-Dec-1986 13:05", {page("01-Dec-1986 10:00")}, ""},
      {"unreadable date ends the listing",
       1,
       "n 22-Dec-1986 13:05",
       {page("24-Dec-1986 10:00"), page("00-Dec-1986 10:00")},
       "n\r"},
      {"selection too short is no selection", 1, "n 22-D", {page("24-Dec-1986 10:00")}, ""},
      {"classified listing to its end marker",
       1,
       "o 22-Dec-1986 13:05",
       {"\r\n#12 24-Dec-1986 10:00 BOATS\r\nMore: ", "\r\nEnd of selection reached.\r\nMore: "},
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
