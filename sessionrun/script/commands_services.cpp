// SPDX-License-Identifier: MIT
// The commands that hand the dialogue to login, text upload, forum and
// listing reading, and file transfer.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "kits/serial/serial_kit.h"
#include "sessionrun/dialogue/download_acknowledgement.h"
#include "sessionrun/dialogue/forum_reading.h"
#include "sessionrun/dialogue/listing_watch.h"
#include "sessionrun/dialogue/login_dialogue.h"
#include "sessionrun/dialogue/prompt_answer.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/dialogue/text_upload.h"
#include "sessionrun/link/transfer_dispatch.h"
#include "sessionrun/script/commands.h"
#include "sessionrun/script/script_reader.h"
#include "sessionrun/session/line_bytes.h"
#include "sessionrun/session/result_script.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/session_stop.h"

namespace {

// Passes the service has to say "Ok" before a transfer.
constexpr int32_t kUploadOkPasses = 20;
constexpr int32_t kDownloadOkPasses = 30;
// Passes one read of a forum or a listing may take.
constexpr int32_t kReadingPasses = 60;
// One quiet pass after a text, so its last line has gone before "/".
constexpr int16_t kSettlePasses = 1;

}  // namespace

// Composed texts are formatted into the working text Z (kWorkTextSize bytes);
// one that would be cut inside a file name is refused.

void command_login() {
  session.prompt_state = 0;
  if (session.token_count > 1 && std::strcmp(token_text(1), "TTY") == 0) {
    port_putc(session.port, kCr);
    screen_write(" (Attempting TTY login)\n");
    return;
  }
  if (session.token_count > 1 && std::strcmp(token_text(1), "realtime") != 0) {
    rejoin_tokens();
    copy_argument(work.argument, 1);
    dial_and_connect(work.argument.data());
    return;
  }
  copy_argument(work.argument, 1);
  read_greeting(work.argument.data());
}

void command_handshake() {
  copy_argument(work.argument, 1);
  network_handshake(work.argument.data());
}

void command_upload_text() {
  copy_argument(work.argument, 1);
  const int16_t r = upload_text_file(work.argument.data());
  wait_time(kSettlePasses);
  // A text cut short by a stop is not ended: "/" would post the part sent.
  if (r != kUploadCut) send_with_cr("/");
  write_statement(r != 0 ? "logstat \"Failed\"" : "logstat \"Sent\"");
}

void command_transfer_upload() {
  copy_argument(work.argument, 1);
  rejoin_tokens();
  copy_argument(work.rest, 2);  // the statement to write before the transfer
  if (session.m2_mode == 0) {
    answer_prompt("text", check_text_file(work.argument.data()) != 0 ? "N" : "Y");
    if (wait_for_text("Ok", kUploadOkPasses) != 0) {
      stop_session();
      return;
    }
  }
  write_statement(work.rest.data());
  if (send_file(work.argument.data()) == 0) {
    write_statement("logstat \"Sent\"");
    return;
  }
  if (session.m2_mode == 0) {
    for (int i = 0; i < 3; ++i) send_text_nul("\x03");
  } else {
    send_text_nul("\x18");
  }
  write_statement("logstat \"Failed\"");
  if (session.mail_upload == 1 && session.m2_mode == 0) {
    session.skip_block = 1;
    port_putc(session.port, kCtrlZ);
    port_putc(session.port, kCtrlZ);
  }
}

void command_transfer_download() {
  // Name and description are taken before anything reads the line.
  bool automatic = true;
  if (session.token_count > 2) {
    if (strcasecmp(token_text(1), "Default") != 0) {
      copy_argument(work.argument, 1);
      automatic = false;
    }
    rejoin_tokens();
    copy_argument(work.rest, 2);
  } else {
    rejoin_tokens();
    copy_argument(work.rest, 1);
  }
  if (wait_for_text("Ok", kDownloadOkPasses) != 0) {
    stop_session();
    return;
  }
  int16_t r = 0;
  if (automatic) r = next_save_name(work.argument.data(), work.argument.size());
  if (r == 0) r = download_and_acknowledge(work.argument.data());
  if (r == 0) {
    // The description gives way so that the file name is never cut.
    const int room = kWorkTextSize - 1 -
                     static_cast<int>(std::strlen(" Database File Downloaded as ")) -
                     static_cast<int>(std::strlen(work.argument.data()));
    if (compose_text(work.statement, "%.*s Database File Downloaded as %s", room > 0 ? room : 0,
                     work.rest.data(), work.argument.data())) {
      write_logger(work.statement.data());
    }
    if (compose_text(work.statement, "put \"Received as %s\" into fld \"status\"",
                     work.argument.data())) {
      write_statement(work.statement.data());
    }
    return;
  }
  // A statement cut inside the file name would name another file and leave
  // its quote open for the front end: such a statement is not written.
  write_statement("put \"Failed\" into fld \"status\"");
  if (compose_text(work.statement, "Database File Download %s FAILED", work.argument.data())) {
    write_logger(work.statement.data());
  }
  if (compose_text(work.statement, "Put the time & \"%s Failed,\" after dlist",
                   work.argument.data())) {
    write_statement(work.statement.data());
  }
  stop_session();
}

void command_read_forum() {
  copy_argument(work.argument, 2);
  const int32_t last_read = decimal_value32(token_text(session.token_count - 1));
  open_capture(work.argument.data());
  session.prompt_state = 0;
  char* const line = work.line.data();
  for (int32_t reads = 0; reads < kLoopLines; ++reads) {
    const int16_t r = read_line(line, kReadingPasses);
    const int16_t h = watch_forum_line(line, last_read);
    if (h == kForumNameAnswered) {
      if (session.abort == 1 || session.running == 0) return;
      continue;
    }
    if (h != kForumNothing || r != 0) return;
  }
}

void command_retrieve_listing() {
  session.prompt_state = 0;
  int16_t seen = kListingNothing;  // what the watcher last acted on
  const std::size_t first = std::strlen(token_text(1));
  const int16_t selection_flag = first < 5 ? 0 : static_cast<int16_t>(first);
  rejoin_tokens();
  copy_argument(work.argument, 1);
  char* const line = work.line.data();
  for (int32_t reads = 0; reads < kLoopLines; ++reads) {
    work.line.fill(0);
    const int16_t r = read_line(line, kReadingPasses);
    bool hit = false;
    if (seen == kListingNothing) {
      const int16_t h = watch_listing_line(work.argument.data(), line, selection_flag);
      if (h != kListingNothing) {
        if (session.listing_stop == 1) {
          session.step_failed = 1;
          session.listing_stop = 0;
          send_with_cr("exit");
          return;
        }
        seen = h == kListingNewer ? kListingNewer : kListingPartEnd;
        hit = true;
      }
    }
    if (!hit && r != 0) {
      if (session.listing_stop == 1) {
        session.listing_stop = 0;
        return;
      }
      if (seen != kListingNewer) return;
      seen = kListingNothing;
      send_with_cr(session.m2_mode == 1 ? "b" : "n");
    }
    if (session.abort == 1 || session.running == 0) return;
  }
}
