// SPDX-License-Identifier: MIT
// sessionrun: runs one unattended session with the mail service.
#include <signal.h>

#include "kits/console/console_kit.h"
#include "kits/serial/line_record.h"
#include "sessionrun/script/session_entry.h"
#include "sessionrun/session/session_trace.h"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard output must not become
  // script.res.
  console_guard_std_fds();
  // A file at the file-size limit fails its write (EFBIG) as a full disk
  // does, and the session takes its failed-write stop; the signal would end
  // the process with the line still up and no feedback. Ignored before the
  // console kit starts, it stays ignored.
  signal(SIGXFSZ, SIG_IGN);
  console_open();
  const int code = run_session(argc, argv);
  trace_session_end(code);
  line_record_close();
  console_close();
  return code;
}
