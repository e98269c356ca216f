// The program's own 1K-block XMODEM sender, started by "K" or NAK.
#pragma once

#include <cstdint>

#include "sessionrun/link/serial_kit.h"

int16_t send_1k(int16_t port, const char* file_name, XferStatusFn status, XferIdleFn idle,
                int16_t abort_key);
