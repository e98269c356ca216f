// File transfer dispatch, the text-file test and download naming.
#pragma once

#include <cstddef>
#include <cstdint>

int16_t show_transfer_status(const char* text);
int16_t send_file(const char* file_name);
int16_t receive_file(const char* file_name);
// 0 plain text, 1 not text, 2 cannot be opened.
int16_t check_text_file(const char* file_name);
void scan_saved_files();
// Advances save_number and writes the next automatic download name
// ("SAV%04d.BIN") into name; 0, or non-zero when no free name is left.
int16_t next_save_name(char* name, std::size_t size);
