// SPDX-License-Identifier: MIT
// Listing dates: reading the dates of file listings and of the selection,
// and putting them in order.
#include "sessionrun/dialogue/listing_date.h"

#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/session/line_tokens.h"
#include "sessionrun/session/text_helpers.h"

namespace {

constexpr std::size_t kMonthSize = 30;  // a month name as read

constexpr std::array<std::string_view, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                      "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Decimal value in the manner of the C library's conversion (leading white
// space, an optional sign, digits up to the first non-digit; nothing read
// gives 0), but of a field that need not be terminated, and saturating at
// the 32-bit limits instead of overflowing.
int32_t decimal_value(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > std::numeric_limits<int32_t>::max()) {
      value = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    }
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) value = std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Splits a text into fields the way the C library's string tokeniser does,
// with a delimiter set of its own for every field, but without writing into
// the text or keeping hidden state: runs of delimiters before a field are
// skipped, and the one delimiter that ends a field is consumed.
struct FieldScanner {
  std::string_view rest;

  // The next field; empty when the text is used up.
  std::string_view next(std::string_view delimiters) {
    std::size_t start = rest.find_first_not_of(delimiters);
    if (start == std::string_view::npos) {
      rest = {};
      return {};
    }
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(delimiters);
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return field;
  }
};

struct ListingDate {
  int16_t year = 0;
  int16_t month = 0;
  int16_t day = 0;
  int16_t hour = 0;
  int16_t minute = 0;
};

// The month of a name of the table, read as at most kMonthSize - 1
// characters; 0 for any other name.
int16_t month_number(std::string_view field) {
  const std::string_view name = field.substr(0, kMonthSize - 1);
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    if (kMonths[m] == name) return static_cast<int16_t>(m + 1);
  }
  return 0;
}

// Reads "day-MON-year hour:minute" or, when slash_form, "month/day/year
// hour:minute" from an upper-case text. Returns false when day, month or year
// is 0 (missing, not a number, or not a month of the table). Four-digit years
// above 1900 are brought down to two digits.
bool read_date(std::string_view text, bool slash_form, ListingDate& date) {
  FieldScanner scan{text};
  if (slash_form) {
    date.month = clamp_int16(decimal_value(scan.next("/")));
    date.day = clamp_int16(decimal_value(scan.next("/")));
  } else {
    date.day = clamp_int16(decimal_value(scan.next("-")));
    date.month = month_number(scan.next("-"));
  }
  date.year = clamp_int16(decimal_value(scan.next(" ")));
  date.hour = clamp_int16(decimal_value(scan.next(":")));
  date.minute = clamp_int16(decimal_value(scan.next(":")));
  if (date.day == 0 || date.month == 0 || date.year == 0) return false;
  if (date.year > 1900) date.year = static_cast<int16_t>(date.year - 1900);
  return true;
}

}  // namespace

int16_t compare_listing_date(char* selection, char* entry) {
  upper_in_place(selection);
  upper_in_place(entry);
  const bool slash_form = std::strchr(entry, '/') != nullptr;

  ListingDate wanted;
  if (!read_date(selection, false, wanted)) return kDateUnreadable;
  ListingDate found;
  if (!read_date(entry, slash_form, found)) return kDateUnreadable;

  const std::array<std::pair<int16_t, int16_t>, 4> order = {{
      {found.year, wanted.year},
      {found.month, wanted.month},
      {found.day, wanted.day},
      {found.hour, wanted.hour},
  }};
  for (const auto& [mine, theirs] : order) {
    if (mine != theirs) return mine < theirs ? kEntryNotLater : kEntryLater;
  }
  return found.minute <= wanted.minute ? kEntryNotLater : kEntryLater;
}
