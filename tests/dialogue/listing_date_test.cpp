// SPDX-License-Identifier: MIT
// The dates of file listings against the selection date.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "sessionrun/dialogue/listing_date.h"
#include "tests/dialogue/dialogue_fixture.h"

namespace {

// Compares pairs of dates as text and checks the three possible answers: not later, later or
// unreadable. Each row gives the selection first and the entry second, in the order
// compare_listing_date takes them. The function changes both texts, so the tests pass writable
// copies and never the constants of the table. No session or simulated line is used.
struct DateCase {
  const char* what;
  const char* selection;
  const char* entry;
  int16_t expected;
};

// 1: the entry is not later than the selection; 0: later; 2: unreadable.
constexpr DateCase kDates[] = {
    {"equal to the minute", "22-Dec-1986 13:05", "22-DEC-1986 13:05", 1},
    {"one minute later", "22-Dec-1986 13:05", "22-Dec-1986 13:06", 0},
    {"one minute earlier", "22-Dec-1986 13:05", "22-Dec-1986 13:04", 1},
    {"an hour later", "22-Dec-1986 13:05", "22-Dec-1986 14:00", 0},
    {"the next day, earlier hour", "22-Dec-1986 13:05", "23-Dec-1986 01:00", 0},
    {"earlier year, later month", "22-Jun-1987 13:05", "01-Dec-1986 23:59", 1},
    {"later year, earlier month", "22-Dec-1986 13:05", "01-Jan-1987 00:00", 0},
    {"two-digit entry year", "22-Dec-1986 13:05", "22-Dec-86 13:05", 1},
    {"two-digit selection year", "22-Dec-86 13:05", "22-Dec-1986 13:06", 0},
    {"year 1900 stays 1900", "22-Dec-1986 13:05", "22-Dec-1900 13:05", 0},
    {"entry year 00 is unreadable", "22-Dec-1986 13:05", "22-Dec-00 13:05", 2},
    {"selection year 00 is unreadable", "22-Dec-00 13:05", "22-Dec-1986 13:05", 2},
    {"slash form is read month first", "04-Mar-1987 12:00", "03/04/1987 12:00", 1},
    {"slash form, a day later", "04-Mar-1987 12:00", "03/05/87 12:00", 0},
    {"slash form, a month earlier", "04-Mar-1987 12:00", "02/28/87 23:59", 1},
    {"lower-case month names", "22-dec-1986 13:05", "22-dec-1986 13:05", 1},
    {"entry without time, same day", "22-Dec-1986 13:05", "22-DEC-1986", 1},
    {"entry without time, next day", "22-Dec-1986 13:05", "23-DEC-1986", 0},
    {"selection without time", "22-Dec-1986", "22-Dec-1986 00:01", 0},
    {"unknown month name", "22-Dec-1986 13:05", "22-Foo-1986 13:05", 2},
    {"month name of three letters only", "22-Dec-1986 13:05", "22-DECEMBER-1986 13:05", 2},
    {"missing day", "22-Dec-1986 13:05", "-Dec-1986 13:05", 2},
    {"day not a number", "22-Dec-1986 13:05", "xx-Dec-1986 13:05", 2},
    {"empty entry", "22-Dec-1986 13:05", "", 2},
    {"unreadable selection", "yesterday", "22-Dec-1986 13:05", 2},
    {"slash form without year", "22-Dec-1986 13:05", "12/22", 2},
    {"runs of delimiters count as one", "--22-Dec-1986  13::05", "22-Dec-1986 13:05", 1},
    {"a sign read as part of the year", "22-Dec--1986 13:05", "22-Dec-1986 13:05", 0},
    {"month name longer than its buffer", "22-Dec-1986 13:05",
     "22-DECXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX-1986 13:05", 2},
    {"numbers beyond 16 bits", "22-Dec-1986 13:05", "22-Dec-1986 99999999999:05", 0},
};

TEST(CompareListingDate, TableOfDates) {
  // A missing time counts as midnight: a selection of 22-Dec-1986 is passed by an entry at 00:01,
  // while an entry without a time on the selection's day is not later than 13:05. A two-digit year
  // such as 86 means 1986, but 00 makes either side unreadable. A slash date has the month first,
  // so 03/04/1987 equals 04-Mar-1987.
  for (const DateCase& c : kDates) {
    // New copies for each row keep one comparison's changes out of the next.
    WritableText selection(c.selection);
    WritableText entry(c.entry);
    EXPECT_EQ(compare_listing_date(selection.get(), entry.get()), c.expected) << c.what;
  }
}

TEST(CompareListingDate, LeavesBothTextsInUpperCase) {
  WritableText selection("22-dec-1986 13:05");
  // This entry has no month name, yet its "pm" is raised too: the whole text is converted, not
  // just the month. A caller that needs the original case must keep its own copy.
  WritableText entry("3/04/86 1:00pm");
  // The result is ignored because the side effect on the two buffers is what counts here.
  compare_listing_date(selection.get(), entry.get());
  EXPECT_STREQ(selection.get(), "22-DEC-1986 13:05");
  EXPECT_STREQ(entry.get(), "3/04/86 1:00PM");
}

}  // namespace
