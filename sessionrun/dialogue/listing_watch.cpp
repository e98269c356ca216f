// SPDX-License-Identifier: MIT
// Listing watching: the watcher that looks at single received listing lines,
// finds the dated entries and answers the listing's database prompt.
#include "sessionrun/dialogue/listing_watch.h"

#include <array>
#include <cstring>
#include <string_view>

#include "kits/serial/serial_kit.h"
#include "kits/support/check.h"
#include "sessionrun/dialogue/listing_date.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/session/line_bytes.h"
#include "sessionrun/session/line_tokens.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/text_helpers.h"

namespace {

constexpr std::size_t kSelectionSize = 80;  // the listing command's selection
constexpr std::size_t kEntrySize = 64;      // date (and time) of one entry

// Appends text to the terminated string in to[0..size), cutting what does
// not fit.
void append_cut(char* to, std::size_t size, std::string_view text) {
  std::size_t used = std::strlen(to);
  SR_CHECK(used < size);
  std::size_t n = text.size();
  if (used + n > size - 1) n = size - 1 - used;
  if (n > 0) std::memcpy(to + used, text.data(), n);
  to[used + n] = 0;
}

// Index of the first token of session.line_buffer that holds "-19", or -1.
int first_dated_token() {
  for (int t = 0; t < session.token_count; ++t) {
    if (std::string_view(token_text(t)).find("-19") != std::string_view::npos) return t;
  }
  return -1;
}

// Whether the line is one to read a date from; answers the database prompt
// of a plain listing on the way. `result` is what to give when it is not.
bool is_entry_line(char* line, char* wanted, bool given, int16_t& result) {
  result = kListingNothing;
  if (given && contains_nocase(line, wanted) != 0) {
    result = kListingPartEnd;
    return false;
  }
  if (given && (session.classified_mode == 1 || session.listing_stop == 1)) {
    if (contains_nocase(line, "End of selection reached.") != 0) {
      result = kListingPartEnd;
      return false;
    }
    return contains_nocase(line, "-19") != 0;
  }
  if (given && contains_nocase(line, "Date: ") != 0) return true;
  if (contains_nocase(line, "Dbases:") != 0) {
    port_puts(session.port, "/", kCr);
    result = kListingPartEnd;
  }
  return false;
}

}  // namespace

int16_t watch_listing_line(const char* selection, char* line, int16_t selection_flag) {
  std::array<char, kSelectionSize> wanted{};
  copy_text(wanted.data(), wanted.size(), selection);
  int16_t result = kListingNothing;
  if (!is_entry_line(line, wanted.data(), selection_flag != 0, result)) return result;

  tokenise_text(line);
  const int t = first_dated_token();
  if (t < 0) return kListingNoDate;
  std::array<char, kEntrySize> entry{};
  copy_text(entry.data(), entry.size(), token_text(t));
  if (session.listing_stop != 1 && t + 1 < session.token_count) {
    append_cut(entry.data(), entry.size(), " ");
    append_cut(entry.data(), entry.size(), token_text(t + 1));
  }
  switch (compare_listing_date(wanted.data(), entry.data())) {
    case kEntryLater: return kListingNewer;
    case kEntryNotLater: return kListingPartEnd;
    default: return kListingNoDate;
  }
}
