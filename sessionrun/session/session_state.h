// SPDX-License-Identifier: MIT
// The one record of a session: everything sessionrun knows lives here.
//
// Flags are signed 16-bit words holding 0 or 1; texts are zero-terminated in
// fixed buffers (a buffer of n bytes holds n - 1 characters).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

constexpr int kLineBufferSize = 256;
constexpr int kMaxTokens = 127;

enum : int16_t {
  kTransferXmodem = 0,  // 128-byte blocks, 8-bit checksum
  kTransfer1k = 2,      // 1024-byte blocks, CRC-16
};

struct SessionState {
  // Port identity.
  int16_t port = 0;
  uint16_t port_address = 0x3F8;
  int16_t port_irq = 4;
  int32_t baud = 0;

  // Session control.
  int16_t running = 0;
  int16_t abort = 0;
  int16_t completed = 0;

  // Dialogue flags.
  int16_t online = 0;
  int16_t m2_mode = 0;
  int16_t fetch_new_mail = 0;
  int16_t inbox_has_mail = 0;
  int16_t inbox_count = 0;
  int16_t first_mail_prompt = 1;
  int16_t prompt_state = 0;
  int16_t watch_carrier = 0;
  int16_t fax_line = 0;

  // Script mode flags.
  int16_t mail_upload = 0;
  int16_t skip_block = 0;
  int16_t forum_mode = 0;
  int16_t classified_mode = 0;
  int16_t database_upload = 0;
  int16_t step_failed = 0;
  int16_t skip_rest = 0;
  int16_t listing_stop = 0;

  // Streams, none open at start-up.
  std::FILE* result_file = nullptr;   // script.res
  std::FILE* script_file = nullptr;   // script.bed
  std::FILE* session_log = nullptr;   // Session.TMP
  std::FILE* capture_file = nullptr;  // mail.tmp or a forum file
  std::FILE* upload_file = nullptr;   // the text being sent

  // Texts from the command line and the script.
  std::array<char, 40> user_name{};
  std::array<char, 42> dial_string{};
  std::array<char, 30> transfer_name{};

  // Counters.
  int16_t dial_retries = 0;
  int16_t transfer_type = 0;
  int16_t save_number = 0;

  // The tokenised line: a script line, or a received line being examined.
  std::array<char, kLineBufferSize> line_buffer{};
  int16_t token_count = 0;
  std::array<int16_t, kMaxTokens> tokens{};
  std::array<int16_t, kMaxTokens> token_ends{};
};

extern SessionState session;

// Clears the flags of a fresh session (see the list in session_state.cpp).
void reset_session_flags();
