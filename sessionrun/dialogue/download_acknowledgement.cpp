// SPDX-License-Identifier: MIT
// Download acknowledgement: receiving a database file and answering the
// service for it, so that the service goes on to its next prompt.
#include "sessionrun/dialogue/download_acknowledgement.h"

#include <array>

#include "kits/serial/serial_kit.h"
#include "sessionrun/dialogue/prompt_answer.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/link/transfer_dispatch.h"
#include "sessionrun/session/line_bytes.h"
#include "sessionrun/session/session_state.h"

int16_t download_and_acknowledge(const char* file_name) {
  if (receive_file(file_name) != 0) {
    send_text_nul("\x18");
    return 1;
  }
  std::array<char, kLineBufferSize> reply{};
  read_line(reply.data(), 12);
  port_puts(session.port, "/", kCr);
  return 0;
}
