// SPDX-License-Identifier: MIT
// The stop flags, the hang-up and the closing of the session files.
#include "sessionrun/session/session_stop.h"

#include <cstdio>

#include "kits/console/console_kit.h"
#include "kits/serial/serial_kit.h"
#include "sessionrun/session/result_script.h"
#include "sessionrun/session/session_state.h"

void drain_to_screen() {
  // Bounded by one ring's worth, so a line that never stops cannot hold the
  // caller here.
  for (int budget = kRxRingSize; budget > 0 && port_query(session.port, kQueryRxEmpty) == 0;
       --budget) {
    const int16_t value = port_getc(session.port);
    if (value < 0) continue;
    const char c = static_cast<char>(value & 0x7F);
    if ((c >= 7 && c <= 12) || (c >= 26 && c <= 126)) screen_putc(c);
  }
}

void hang_up() {
  drain_to_screen();
  if (!carrier_present(session.port)) return;  // no carrier: no call to end
  port_set_flow(session.port, 30, 70, 0, 0);
  ticks_wait(9);
  port_set_dtr(session.port, 0);
  port_set_rts(session.port, 0);
  ticks_wait(9);
  port_restore(session.port);
}

void close_session_files() {
  session.running = 0;
  close_result_file();  // the feedback, then the file
  for (std::FILE** stream : {&session.script_file, &session.session_log}) {
    if (*stream != nullptr) {
      std::fclose(*stream);
      *stream = nullptr;
    }
  }
}

void stop_session() {
  session.running = 0;
  session.abort = 1;
}
