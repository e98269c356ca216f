// SPDX-License-Identifier: MIT
// sessionrun: runs one unattended session with the mail service.
#include "kits/console/console_kit.h"
#include "sessionrun/script/session_entry.h"
#include "sessionrun/session/session_trace.h"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard output must not become
  // script.res.
  console_guard_std_fds();
  console_open();
  const int code = run_session(argc, argv);
  trace_session_end(code);
  console_close();
  return code;
}
