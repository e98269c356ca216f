// SPDX-License-Identifier: MIT
// File transfers through lrzsz's sx and rx, so that the far end's XMODEM is
// not ours. The program runs with its standard input and output on pipes
// that hostsim relays to and from the line (and logs).
#pragma once

#include <cstdint>
#include <string>

#include "hostsim/pty_line.h"

// Sends `content` to the program on the line with sx. The receiver's first
// start character chooses the block size: "C" gives 1024-byte blocks with
// CRC-16 (sx -k), NAK 128-byte blocks with the checksum. With
// `cancel_after` >= 0 the far end gives up once that many bytes went out:
// sx is stopped and CAN CAN ... follows on the line.
// Returns 0 when sx reported success, 1 when the transfer failed, or a
// negative LineResult when the line went away.
int send_with_sx(PtyLine& line, const std::string& name, const std::string& content,
                 int64_t cancel_after);

// Receives a file from the program on the line with rx (checksum start,
// NAK) into `dir`/`name`. `cancel_after` as above, counted in bytes
// received. Returns as send_with_sx; `size` gets the file's length.
int receive_with_rx(PtyLine& line, const std::string& dir, const std::string& name,
                    int64_t cancel_after, int64_t& size);
