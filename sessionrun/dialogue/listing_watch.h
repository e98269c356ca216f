// SPDX-License-Identifier: MIT
// Listing watching: the watcher that pages a file listing down to the
// selection date.
#pragma once

#include <cstdint>

// What watch_listing_line made of a line.
enum ListingWatch : int16_t {
  kListingNothing = 0,  // nothing to act on
  kListingPartEnd = 1,  // the end of the wanted part of the listing
  kListingNoDate = 2,   // an entry line without a readable date
  kListingNewer = 3,    // an entry newer than the selection date
};

// Looks at one received listing line. The selection (cut to 79 characters)
// counts only when selection_flag is non-zero. Gives a ListingWatch.
// The line is left in upper case; session.line_buffer is reused.
int16_t watch_listing_line(const char* selection, char* line, int16_t selection_flag);
