// SPDX-License-Identifier: MIT
// The commands of the executor and their working storage (internal to the
// session core).
#pragma once

#include <array>
#include <cstdint>

#include "sessionrun/session/text_helpers.h"

// Working storage of one command, cleared before every command.
struct CommandWork {
  // The first argument: the text to send, the prompt or text awaited, a
  // file name.
  std::array<char, kWorkTextSize> argument{};
  // What follows it: the answer or text expected, a statement, a description.
  std::array<char, kWorkTextSize> rest{};
  // A statement composed for script.res from the other two.
  std::array<char, kWorkTextSize> statement{};
  // A received line, for read_line.
  std::array<char, 256> line{};
};

extern CommandWork work;

// Copies argument k, or after rejoin_tokens the rest of the line from k.
void copy_argument(std::array<char, kWorkTextSize>& to, int k);

// Formats a composed statement into a working text, cut to its
// kWorkTextSize - 1 characters (the formats are the program's own). False
// when it was cut.
bool compose_text(std::array<char, kWorkTextSize>& to, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Prompts and plain waits.
void command_pause();
void command_send_expect();
void command_answer();
void command_expect_text();
void command_send_line();
void command_pause_long();
void command_end_text();
void command_write_result();
void command_end_session();
void command_stay_online();

// Commands that hand over to the dialogue and transfer operations.
void command_login();
void command_handshake();
void command_upload_text();
void command_transfer_upload();
void command_transfer_download();
void command_read_forum();
void command_retrieve_listing();
