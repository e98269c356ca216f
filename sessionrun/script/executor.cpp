// SPDX-License-Identifier: MIT
// The script loop and the dispatch of each line to its command.
#include "sessionrun/script/executor.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kits/serial/line_record.h"
#include "kits/serial/serial_kit.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/script/command_language.h"
#include "sessionrun/script/commands.h"
#include "sessionrun/script/script_reader.h"
#include "sessionrun/session/line_bytes.h"
#include "sessionrun/session/session_report.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/session_stop.h"
#include "sessionrun/session/session_trace.h"

// Runs a session's script line by line until the lines run out, running is no longer 1 or an abort
// comes. The loop has the reader split a line into tokens, then decodes the first one and calls
// the matching command. Commands share this scratch object, which starts afresh for each line, and
// the session state, whose abort flag ends the loop.
CommandWork work;

void copy_argument(std::array<char, kWorkTextSize>& to, int k) {
  copy_text(to.data(), to.size(), token_text(k));
}

// False means an encoding error or a cut text. vsnprintf returns the full length without the
// terminator, so in an array of 80, a text of 79 fits and one of 80 loses its last character.
bool compose_text(std::array<char, kWorkTextSize>& to, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(to.data(), to.size(), format, args);
  va_end(args);
  return n >= 0 && static_cast<std::size_t>(n) < to.size();
}

void run_script() {
  session.watch_carrier = 1;
  while (session.running == 1) {
    // A script that never waits still sees the abort key and stop requests.
    if (poll_abort_key() != 0) break;
    // Zero can also mean an empty line, handed over after 1000 bytes without a command, so the
    // abort key is polled even during long runs of comments.
    if (read_script_line() != 0) break;
    report_script_line(script_line_number(), script_line_text());
    line_record_line_number(script_line_number());
    execute_command();
    report_line_done();
    if (session.abort == 1) break;
  }
}

void execute_command() {
  work = CommandWork{};
  // Decoding comes before the abort check and already carries out d, j, k and t.
  const int16_t code = decode_command(token_text(0));
  trace_script_line(code);
  if (code == kCmdNone) {
    // Skipped as ever, but a person learns of a letter that is no command.
    const char letter = command_letter(token_text(0));
    if (letter != 0 && !is_command_letter(letter)) report_unknown_letter(letter);
    return;
  }
  session.prompt_state = 0;
  // With abort set, the decoded command is replaced by the stop; run_script still reports the line
  // done before it tests the flag.
  if (session.abort == 1) {
    stop_session();
    return;
  }
  switch (code) {
    case kCmdPause: command_pause(); break;
    case kCmdSendExpect: command_send_expect(); break;
    case kCmdAnswer: command_answer(); break;
    case kCmdExpectText: command_expect_text(); break;
    case kCmdSendLine: command_send_line(); break;
    case kCmdPauseLong: command_pause_long(); break;
    case kCmdTransferUpload: command_transfer_upload(); break;
    case kCmdEndText: command_end_text(); break;
    case kCmdLogin: command_login(); break;
    case kCmdWriteResult: command_write_result(); break;
    case kCmdUploadText: command_upload_text(); break;
    case kCmdReadForum: command_read_forum(); break;
    case kCmdEndSession: command_end_session(); break;
    case kCmdStayOnline: command_stay_online(); break;
    case kCmdTransferDownload: command_transfer_download(); break;
    case kCmdRetrieveListing: command_retrieve_listing(); break;
    case kCmdHandshake: command_handshake(); break;
    default: break;  // d, j, k, t: their whole effect happened while decoding
  }
}
