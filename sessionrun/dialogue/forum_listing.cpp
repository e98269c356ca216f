// Placeholder until forum reading and listings land.
#include "sessionrun/dialogue/forum_listing.h"

int16_t watch_forum_line(char*, int32_t) { return 0; }
int16_t watch_listing_line(const char*, char*, int16_t) { return 0; }
int16_t compare_listing_date(char*, char*) { return 2; }
int16_t download_and_acknowledge(const char*) { return 1; }
