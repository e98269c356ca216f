// SPDX-License-Identifier: MIT
// The entry of sessionrun: command line, port, session files, the script,
// and the orderly end of a session however it went.
#include "sessionrun/script/session_entry.h"
#include "sessionrun/session/script_secrets.h"
#include "sessionrun/session/session_report.h"
#include "sessionrun/session/session_stop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "kits/console/console_kit.h"
#include "kits/serial/line_record.h"
#include "kits/serial/line_trace.h"
#include "kits/serial/serial_kit.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/link/transfer_dispatch.h"
#include "sessionrun/script/command_line.h"
#include "sessionrun/script/executor.h"
#include "sessionrun/script/line_probe.h"
#include "sessionrun/script/script_check.h"
#include "sessionrun/script/script_reader.h"
#include "sessionrun/session/directory_lock.h"
#include "sessionrun/session/line_bytes.h"
#include "sessionrun/session/result_script.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/session_trace.h"
#include "sessionrun/session/wait_margins.h"

namespace {

struct PortRow {
  uint16_t address;
  int16_t irq;
};
constexpr PortRow kPortTable[] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};

// port_define's arguments for a UART of the table: its IRQ's vector on the
// first interrupt controller, that controller's port, UART type 2.
constexpr int16_t kPicPort = 0x20;
constexpr int16_t kDefineOptions = 2;
constexpr int16_t interrupt_vector(int16_t irq) { return static_cast<int16_t>(irq + 8); }

// port_open's arguments: both directions, 8 data bits, no parity, 1 stop
// bit, DTR and RTS raised.
constexpr int16_t kOpenBothWays = 3;
constexpr int16_t kParityNone = 0;
constexpr int16_t kStopBits = 1;
constexpr int16_t kDataBits = 8;
constexpr int16_t kDtrOn = 1;
constexpr int16_t kRtsOn = 1;

// The user's name: argument 7, then a blank and each further argument, cut
// to what user_name holds.
void join_user_name(int argc, char** argv) {
  auto& name = session.user_name;
  std::size_t used = 0;
  for (int i = 7; i < argc; ++i) {
    if (i > 7) used += copy_text(name.data() + used, name.size() - used, " ");
    used += copy_text(name.data() + used, name.size() - used, argv[i]);
  }
}

// What a process exit would do with streams still open.
void close_leftover_streams() {
  if (session.capture_file != nullptr) {
    std::fclose(session.capture_file);
    session.capture_file = nullptr;
  }
  if (session.upload_file != nullptr) {
    std::fclose(session.upload_file);
    session.upload_file = nullptr;
  }
}

int exit_code(int16_t r) { return r < 0 ? -static_cast<int>(r) : r; }

// The directory's lock, before any file is written there: -1, or the exit code.
int lock_directory() {
  if (lock_session_directory() == 0) return -1;
  char here[256];
  refuse("another session is running in %s",
         getcwd(here, sizeof here) != nullptr ? here : "this directory");
  return 3;
}

// The trace file, before anything else is done: -1, or the exit code.
int open_trace(const char* path) {
  if (path[0] == 0) {
    refuse("option --trace needs a file name");
    return 1;
  }
  if (const int16_t e = line_trace_open_file(path); e != 0) {
    refuse("trace file %s: %s", path, std::strerror(-e));
    return 1;
  }
  return -1;
}

// The recording, a new file: one that exists is refused, never replaced.
// -1, or the exit code.
int open_recording(const char* path) {
  if (path[0] == 0) {
    refuse("option --record needs a file name");
    return 1;
  }
  if (const int16_t e = line_record_open_file(path); e != 0) {
    if (e == -EEXIST) {
      refuse("recording %s: the file exists; a recording holds one session, give a new name", path);
    } else {
      refuse("recording %s: %s", path, std::strerror(-e));
    }
    return 1;
  }
  return -1;
}

// Acts on the options read: the directory's lock unless checking, the
// recording (a check sends nothing: there is none), then the trace, so that every refusal after it
// is in the trace; --check then checks the script instead of running a session. Returns -1 when the
// session goes on; otherwise the exit code to end with: 0 after --help or --version, 3 when another
// session holds the directory, 1 after another refusal it has explained, and check_script's code
// after --check.
int act_on_options(int argc, char** argv, const CommandLine& line) {
  if (line.shown != nullptr) {
    screen_write(line.shown);
    return 0;
  }
  if (!line.check) {
    if (const int code = lock_directory(); code >= 0) return code;
  }
  if (line.record != nullptr && !line.check && !line.probe) {
    if (const int code = open_recording(line.record); code >= 0) return code;
  }
  if (line.trace != nullptr) {
    if (const int code = open_trace(line.trace); code >= 0) return code;
    if (line.trace_size > 0) line_trace_limit(line.trace_size);
    trace_session_start(argc, argv);
  }
  if (line.check) return check_script(line.check_dir);
  if (line.probe && argc - line.first < 2) {
    refuse("too few arguments: --probe COM SPEED is needed (see sessionrun --help)");
    return 1;
  }
  if (!line.probe && argc - line.first < 4) {
    // Without mode, speed, port and retries there is no session to run.
    refuse("too few arguments: MODE SPEED COM RETRIES are needed (see sessionrun --help)");
    return 1;
  }
  return -1;
}

// The positional arguments: mode, speed, port, retries and the user's name.
// A speed below 300 or a port below COM1 lets no script line run.
void take_arguments(int argc, char** argv) {
  const int16_t mode = decimal_value(argv[1]);
  const int16_t speed = decimal_value(argv[2]);
  const int16_t com = decimal_value(argv[3]);
  session.dial_retries = decimal_value(argv[4]);
  join_user_name(argc, argv);

  session.save_number = 0;
  session.transfer_type = 0;
  session.capture_file = nullptr;
  session.session_log = nullptr;
  session.running = 1;
  session.fetch_new_mail = 0;

  if (mode == 1 || mode == 3) session.fetch_new_mail = 1;
  if (mode >= 2) {
    session.m2_mode = 1;
  } else {
    session.transfer_type = kTransfer1k;
  }
  session.baud = speed;
  if (session.baud < 300) session.running = 0;
  session.port = static_cast<int16_t>(com - 1);
  if (session.port < 0) session.running = 0;
}

}  // namespace

int16_t open_session_port() {
  int16_t r = 0;
  if (session.port > 1) {
    r = lookup_port_address();
    if (r == 0) {
      r = port_define(session.port, session.port_address, interrupt_vector(session.port_irq),
                      kPicPort, session.port_irq, kDefineOptions, 0, 0, 0, 0, 0);
    }
  }
  if (r == 0) {
    r = port_open(session.port, kOpenBothWays, kRxRingSize, kTxRingSize, session.baud, kParityNone,
                  kStopBits, kDataBits, kDtrOn, kRtsOn);
  }
  return r;
}

namespace {

// Opens the session files and runs the script: 0, or -1 when the files
// cannot be opened.
int16_t run_with_session_files() {
  if (open_session_files() != 0) {
    explain_session_files(errno);
    guard_result_file();  // script.res, if it was created, still gets its feedback
    return -1;
  }
  // From here on script.res ends with its feedback however the process ends.
  guard_result_file();
  screen_write("The Larkvane:  MCI Mail session initializing...\n");
  screen_write("Press ESC to abort at any time.\n");
  screen_printf("Port %d open at %ld Baud\n", session.port + 1, static_cast<long>(session.baud));
  screen_write("Dialing... ");
  sleep_seconds(2);
  port_flush(session.port, 3);
  const bool runs = session.running == 1;
  run_script();
  if (runs) report_script_done();
  screen_write("\nDisconnecting...\n");
  screen_write("\nReturning to The Larkvane...\r");
  return 0;
}

}  // namespace

int run_session(int argc, char** argv) {
  session = SessionState{};
  report_reset();
  margins_reset();
  script_secrets_reset();
  reset_session_flags();
  session.dial_retries = 1;
  session.inbox_count = 0;
  session.fax_line = 0;

  CommandLine line;
  if (read_options(argc, argv, line) != 0) return 1;
  if (const int code = act_on_options(argc, argv, line); code >= 0) return code;
  if (line.probe) return run_probe(argv[line.first], argv[line.first + 1]);
  // From here on the positional arguments count from argv[1], as before options.
  argc -= line.first - 1;
  argv += line.first - 1;
  take_arguments(argc, argv);

  scan_saved_files();

  int16_t r = open_session_port();
  if (r != 0) {
    session.running = 0;
    explain_port_refusal(r, argv[2], argv[3]);
    return exit_code(r);
  }
  if (session.running == 0) explain_idle_session(argv[2]);

  r = port_enable(session.port, 3);
  if (r != 0) {
    session.running = 0;
    explain_port_refusal(r, argv[2], argv[3]);
  } else {
    r = run_with_session_files();
  }

  hang_up();
  close_session_files();
  margins_session_end();
  sleep_seconds(1);
  port_close(session.port);
  close_leftover_streams();
  return exit_code(r);
}

int16_t lookup_port_address() {
  if (session.port < 0 || session.port > 3) return 1;
  const PortRow& row = kPortTable[session.port];
  session.port_address = row.address;
  session.port_irq = row.irq;
  return 0;
}
