// Typing a message text from a file into the service's text entry.
#pragma once

#include <cstdint>

// 0 when the upload ended at end of file, Ctrl-Z or the line limit; 1 when
// the file cannot be opened or read, or the carrier was lost.
int16_t upload_text_file(const char* file_name);
