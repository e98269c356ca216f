// Forum reading, file-listing selection and download acknowledgement.
#pragma once

#include <cstdint>

// 0 nothing recognised, 1 new messages asked for, 2 name question answered,
// 4 not a member.
int16_t watch_forum_line(char* line, int32_t last_read);

// 0 nothing, 1 end of the wanted part, 2 no readable date, 3 entry newer.
int16_t watch_listing_line(const char* selection, char* line, int16_t selection_flag);

// 1 entry not later than the selection, 0 later, 2 either unreadable.
int16_t compare_listing_date(char* selection, char* entry);

// 0 when the file was received, 1 when the transfer failed.
int16_t download_and_acknowledge(const char* file_name);
