// Forum reading, file-listing selection and download acknowledgement.
#pragma once

#include <cstdint>

// Looks at one received forum line and answers the forum's questions.
// last_read is the number of the last message read (0: ask for nothing).
// 0 nothing recognised, 1 new messages asked for, 2 name question answered,
// 4 not a member (capture closed, skip_rest set, Ctrl-Z sent).
// The line is left in upper case; session.line_buffer is reused.
int16_t watch_forum_line(char* line, int32_t last_read);

// Looks at one received listing line. The selection (cut to 79 characters)
// counts only when selection_flag is non-zero.
// 0 nothing, 1 end of the wanted part, 2 no readable date, 3 entry newer.
// The line is left in upper case; session.line_buffer is reused.
int16_t watch_listing_line(const char* selection, char* line, int16_t selection_flag);

// Compares an entry's date with the selection date ("day-MON-year hh:mm";
// the entry may be "month/day/year hh:mm"). Both texts are left in upper case.
// 1 entry not later than the selection, 0 later, 2 either unreadable.
int16_t compare_listing_date(char* selection, char* entry);

// Receives the file, then answers the service: "/" and CR after its closing
// line, or Ctrl-X and NUL when the transfer failed.
// 0 when the file was received, 1 when the transfer failed.
int16_t download_and_acknowledge(const char* file_name);
