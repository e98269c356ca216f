// SPDX-License-Identifier: MIT
// Download acknowledgement: a database file received and answered for.
#pragma once

#include <cstdint>

// Receives the file, then answers the service: "/" and CR after its closing
// line, or Ctrl-X and NUL when the transfer failed.
// 0 when the file was received, 1 when the transfer failed.
int16_t download_and_acknowledge(const char* file_name);
