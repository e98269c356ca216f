// SPDX-License-Identifier: MIT
// Listing dates: an entry's date against the selection date.
#pragma once

#include <cstdint>

// What compare_listing_date found.
enum DateOrder : int16_t {
  kEntryLater = 0,      // the entry is later than the selection
  kEntryNotLater = 1,   // the entry is not later than the selection
  kDateUnreadable = 2,  // either date cannot be read
};

// Compares an entry's date with the selection date ("day-MON-year hh:mm";
// the entry may be "month/day/year hh:mm"). Both texts are left in upper case.
// Gives a DateOrder.
int16_t compare_listing_date(char* selection, char* entry);
