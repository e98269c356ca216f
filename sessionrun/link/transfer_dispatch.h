// SPDX-License-Identifier: MIT
// File transfer dispatch, the text-file test and download naming.
#pragma once

#include <cstddef>
#include <cstdint>

// send_file and receive_file refuse a name that transfer_name cannot hold
// whole: a shortened name would be another file.
constexpr int16_t kTransferNameTooLong = -620;

// Status routine of the transfer engines: the text, five blanks and a CR,
// so that each status overwrites the last on one screen line. Result 0.
int16_t show_transfer_status(const char* text);

// Sends the named file with the engine of session.transfer_type, then
// pauses about a second. 0, or the engine's failure (kTransferNameTooLong
// when the name does not fit transfer_name). A stop request that came
// meanwhile stops the session (stop_session), as the ESC key would have.
int16_t send_file(const char* file_name);

// Receives into the named file (created or truncated) with the engine of
// session.transfer_type, after a pause and with the receive buffer emptied;
// pauses again after. Same results as send_file.
int16_t receive_file(const char* file_name);

// 0 plain text, 1 not text, 2 cannot be opened or read, or is no regular
// file (with two screen messages).
// Looks at the first 256 bytes only, bit 7 cleared.
int16_t check_text_file(const char* file_name);

// Sets session.save_number from the "SAV0*.BIN" files (letter case
// ignored) in the current directory: the larger of the highest number
// among them and their count; 0 when there are none.
void scan_saved_files();

// Advances save_number and writes the next automatic download name
// ("SAV%04d.BIN") into name. A name already taken is skipped, never reused:
// receiving into it would truncate an earlier download. 0, or non-zero (name
// empty) when size cannot hold a name or no free number is left.
int16_t next_save_name(char* name, std::size_t size);
