// SPDX-License-Identifier: MIT
// Typing a message text from a file into the service's text entry.
#pragma once

#include <cstdint>

// The text was cut short by the abort key, a stop request or a far end that
// no longer reads (a minute in which the port could take no byte): the
// session is stopped, and the text must not be ended, or the part sent would
// be posted.
constexpr int16_t kUploadCut = 2;

// 0 when the upload ended at end of file, Ctrl-Z or the line limit; 1 when
// the file cannot be opened or read, or the carrier was lost (the session is
// then stopped); kUploadCut as above.
int16_t upload_text_file(const char* file_name);
