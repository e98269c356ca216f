// Forum reading, file-listing selection and download acknowledgement: the
// watchers that look at single received lines and answer the service.
#include "sessionrun/dialogue/forum_listing.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "sessionrun/core/executor.h"
#include "sessionrun/core/line_state.h"
#include "sessionrun/core/script_reader.h"
#include "sessionrun/core/session_state.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/link/serial_kit.h"
#include "sessionrun/link/transfer_dispatch.h"

namespace {

constexpr std::size_t kSelectionSize = 80;  // the listing command's selection
constexpr std::size_t kEntrySize = 64;      // date (and time) of one entry
constexpr std::size_t kMonthSize = 30;      // a month name as read

constexpr std::array<std::string_view, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                      "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Appends text to the terminated string in to[0..size), cutting what does
// not fit.
void append_cut(char* to, std::size_t size, std::string_view text) {
  std::size_t used = std::strlen(to);
  std::size_t n = text.size();
  if (used + n > size - 1) n = size - 1 - used;
  if (n > 0) std::memcpy(to + used, text.data(), n);
  to[used + n] = 0;
}

void copy_cut(char* to, std::size_t size, std::string_view text) {
  to[0] = 0;
  append_cut(to, size, text);
}

void upper_in_place(char* text) {
  for (; *text != 0; ++text) {
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
  }
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Decimal value in the manner of the C library's conversion (leading white
// space, an optional sign, digits up to the first non-digit; nothing read
// gives 0), but saturating at the 32-bit limits instead of overflowing.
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

int16_t clamp16(int64_t value) {
  if (value > std::numeric_limits<int16_t>::max()) return std::numeric_limits<int16_t>::max();
  if (value < std::numeric_limits<int16_t>::min()) return std::numeric_limits<int16_t>::min();
  return static_cast<int16_t>(value);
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

int16_t month_number(std::string_view field) {
  std::array<char, kMonthSize> name{};
  copy_cut(name.data(), name.size(), field);
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    if (kMonths[m] == name.data()) return static_cast<int16_t>(m + 1);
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
    date.month = clamp16(decimal_value(scan.next("/")));
    date.day = clamp16(decimal_value(scan.next("/")));
  } else {
    date.day = clamp16(decimal_value(scan.next("-")));
    date.month = month_number(scan.next("-"));
  }
  date.year = clamp16(decimal_value(scan.next(" ")));
  date.hour = clamp16(decimal_value(scan.next(":")));
  date.minute = clamp16(decimal_value(scan.next(":")));
  if (date.day == 0 || date.month == 0 || date.year == 0) return false;
  if (date.year > 1900) date.year = static_cast<int16_t>(date.year - 1900);
  return true;
}

// Index of the first token of session.line_buffer that holds "-19", or -1.
int first_dated_token() {
  for (int t = 0; t < session.token_count && t < kMaxTokens; ++t) {
    if (std::string_view(token_text(t)).find("-19") != std::string_view::npos) return t;
  }
  return -1;
}

// Copies a received line into session.line_buffer and splits it into words.
void tokenise_received(const char* line) {
  clear_line_buffer();
  copy_cut(session.line_buffer.data(), session.line_buffer.size(), line);
  tokenise_line();
}

}  // namespace

int16_t watch_forum_line(char* line, int32_t last_read) {
  if (last_read != 0 && contains_nocase(line, "m contains messages") != 0) {
    tokenise_received(line);
    int32_t highest = 0;
    if (session.token_count > 0) {
      int last = session.token_count > kMaxTokens ? kMaxTokens - 1 : session.token_count - 1;
      // Message numbers run past 16 bits on a busy forum: read all 32.
      highest = decimal_value32(token_text(last));
    }
    // The service takes a 16-bit count; a difference beyond it is held at
    // the limit rather than wrapped, so it keeps its sign.
    const int16_t k = clamp16(int64_t{highest} - last_read);
    std::array<char, 32> request{};
    if (k > 0) {
      std::snprintf(request.data(), request.size(), "HIGH %d", k);
    } else {
      copy_cut(request.data(), request.size(), "HIGH NEW");
    }
    answer_prompt("FORUM>", request.data());
    answer_prompt("FORUM>", "read new ns");
    wait_time(1);
    return 1;
  }
  if (contains_nocase(line, "st and last name") != 0) {
    // A stop inside the pauses ends the answer there.
    port_puts(session.port, session.user_name.data(), kCr);
    wait_time(1);
    if (session.running == 1) port_putc(session.port, kCr);
    wait_time(3);
    if (session.running == 1) port_puts(session.port, "Y", kCr);
    return 2;
  }
  if (contains_nocase(line, "nonmember") != 0) {
    close_capture();
    session.skip_rest = 1;
    port_putc(session.port, kCtrlZ);
    return 4;
  }
  return 0;
}

int16_t watch_listing_line(const char* selection, char* line, int16_t selection_flag) {
  std::array<char, kSelectionSize> wanted{};
  copy_cut(wanted.data(), wanted.size(), selection);
  const bool given = selection_flag != 0;

  if (given && contains_nocase(line, wanted.data()) != 0) return 1;
  if (given && (session.classified_mode == 1 || session.listing_stop == 1)) {
    if (contains_nocase(line, "End of selection reached.") != 0) return 1;
    if (contains_nocase(line, "-19") == 0) return 0;
  } else {
    bool dated = given && contains_nocase(line, "Date: ") != 0;
    if (!dated) {
      if (contains_nocase(line, "Dbases:") != 0) {
        port_puts(session.port, "/", kCr);
        return 1;
      }
      return 0;
    }
  }

  tokenise_received(line);
  const int t = first_dated_token();
  if (t < 0) return 2;
  std::array<char, kEntrySize> entry{};
  copy_cut(entry.data(), entry.size(), token_text(t));
  if (session.listing_stop != 1 && t + 1 < session.token_count && t + 1 < kMaxTokens) {
    append_cut(entry.data(), entry.size(), " ");
    append_cut(entry.data(), entry.size(), token_text(t + 1));
  }
  const int16_t r = compare_listing_date(wanted.data(), entry.data());
  return r != 0 ? r : 3;
}

int16_t compare_listing_date(char* selection, char* entry) {
  upper_in_place(selection);
  upper_in_place(entry);
  const bool slash_form = std::strchr(entry, '/') != nullptr;

  ListingDate wanted;
  if (!read_date(selection, false, wanted)) return 2;
  ListingDate found;
  if (!read_date(entry, slash_form, found)) return 2;

  const std::array<std::pair<int16_t, int16_t>, 4> order = {{
      {found.year, wanted.year},
      {found.month, wanted.month},
      {found.day, wanted.day},
      {found.hour, wanted.hour},
  }};
  for (const auto& [mine, theirs] : order) {
    if (mine != theirs) return mine < theirs ? 1 : 0;
  }
  return found.minute <= wanted.minute ? 1 : 0;
}

int16_t download_and_acknowledge(const char* file_name) {
  if (receive_file(file_name) != 0) {
    send_text_nul("\x18");
    return 1;
  }
  std::array<char, kLineBufferSize> reply{};
  read_line(reply.data(), 12);
  port_puts(session.port, "/", kCr);
  return 0;
}
