// SPDX-License-Identifier: MIT
// New-mail retrieval: "scan", then "print N" for each message announced at
// login, all of it captured in mail.tmp as well as Session.TMP.
#include "sessionrun/dialogue/new_mail.h"

#include <cstdint>
#include <cstdio>

#include "kits/console/console_kit.h"
#include "kits/serial/serial_kit.h"
#include "sessionrun/dialogue/login_dialogue.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/session/line_bytes.h"
#include "sessionrun/session/result_script.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/session_stop.h"
#include "sessionrun/session/text_helpers.h"

namespace {

constexpr int32_t kLinePasses = 12;
constexpr int32_t kHeaderPasses = 30;

// The closing lines go through the capture path like any received chunk,
// so both files end with them.
void record_closing_line(const char* text) {
  char chunk[kPassBufferSize];
  copy_text(chunk, sizeof chunk - 2, text);
  capture_received(chunk, PassOutcome::time_out);
}

}  // namespace

void retrieve_new_mail() {
  session.watch_carrier = 1;
  if (session.inbox_count <= 0 || session.inbox_has_mail != 1) return;

  wait_time(2);
  if (session.running == 0) return;  // stopped before anything was asked for
  open_capture("mail.tmp");          // without it the mail still reaches Session.TMP
  write_statement("Put \"mail.tmp,\" before havemail");

  char line[kLineBufferSize] = {};
  session.prompt_state = 0;
  port_puts(session.port, "scan", kCr);
  for (int32_t n = 0; n < kLoopLines && read_line(line, kLinePasses) == 0; ++n) {
    watch_message_line(line);
  }

  for (int16_t n = 1; n <= session.inbox_count && n > 0 && session.running == 1; ++n) {
    char request[16];
    std::snprintf(request, sizeof request, "print %d", n);
    port_puts(session.port, request, kCr);
    session.prompt_state = 0;
    if (wait_for_text("From:", kHeaderPasses) != 0) {
      stop_session();
      break;
    }
    session.fax_line = 0;
    // The message runs until the service stops sending complete lines.
    for (int32_t lines = 0; lines < kLoopLines; ++lines) {
      const int16_t r = read_line(line, kLinePasses);
      if (r == 0) watch_message_line(line);
      if (session.fax_line != 0) {
        screen_printf("Receiving FAX line %d\r", session.fax_line);
        if (session.fax_line < INT16_MAX) ++session.fax_line;
      }
      if (r != 0) break;
    }
    session.fax_line = 0;
  }

  record_closing_line("\r\nCommand: FINI\r\n");
  record_closing_line("\r\nCommand: EXIT\r\n");
  close_capture();
}
