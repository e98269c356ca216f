// SPDX-License-Identifier: MIT
// The program's own 1K-block XMODEM sender, started by "K" or NAK.
#pragma once

#include <cstdint>

#include "kits/serial/serial_kit.h"

// Results of send_1k besides 0 (the receiver acknowledged EOT).
enum : int16_t {
  kSendNoBuffer = -601,  // never happens: the block buffer is a fixed array
  kSendOpenFailed = -602,
  kSendAborted = -605,    // the abort key
  kSendCancelled = -606,  // the receiver sent CAN twice in a row
  kSendEmptyFile = -607,
  kSendNoStart = -608,  // 25 errors while waiting for the start
  kSendTooManyErrors = -610,
  kSendBlockRefused = -612,  // port_putc refused a byte of a block
  kSendEotRefused = -613,
  kSendReadFailed = -614,   // the file could not be read to its end
  kSendLineStuck = -615,    // a block could not leave: the transmitter held too long
  kSendCarrierLost = -616,  // carrier lost while a block waited to leave
};

// Sends the file in 1024-byte blocks (128-byte blocks once at most 896
// bytes remain) to a receiver that starts with "K" (CRC-16) or NAK (8-bit
// checksum); a "C" does not start it. Status texts go to `status` (none when
// null); `idle`, when given, is called at every keyboard check with the
// transfer's context. A stop request fails the send as the abort key does.
// Only a regular file is sent. Every failure ends with the cancel sequence.
int16_t send_1k(int16_t port, const char* file_name, XferStatusFn status, XferIdleFn idle,
                int16_t abort_key);
