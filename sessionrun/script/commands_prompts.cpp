// SPDX-License-Identifier: MIT
// The commands that wait, answer prompts and send texts of their own.
#include <strings.h>

#include <cstring>

#include "kits/console/console_kit.h"
#include "kits/serial/serial_kit.h"
#include "sessionrun/dialogue/login_dialogue.h"
#include "sessionrun/dialogue/prompt_answer.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/script/commands.h"
#include "sessionrun/script/script_reader.h"
#include "sessionrun/session/line_bytes.h"
#include "sessionrun/session/result_script.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/session_stop.h"

namespace {

// Passes of one read while a text is awaited.
constexpr int32_t kExpectPasses = 12;
// About thirteen minutes of silence (reads of kExpectPasses passes of 40
// ticks).
constexpr int kDatabaseQuietReads = 30;
// u: a minute's pause in passes.
constexpr int16_t kLongPausePasses = 60;
// One quiet pass after a w line's answer.
constexpr int16_t kAnswerSettlePasses = 1;
// A receive buffer that never runs empty still ends its drain after a minute.
constexpr uint32_t kEndTextTicks = kMinuteTicks;

// Appends text to a working text, cut to what it holds.
void append_text(std::array<char, kWorkTextSize>& to, const char* text) {
  const std::size_t used = strnlen(to.data(), to.size() - 1);
  copy_text(to.data() + used, to.size() - used, text);
}

}  // namespace

void command_pause() { wait_time(decimal_value(token_text(1))); }

void command_send_expect() {
  copy_argument(work.argument, 1);
  rejoin_tokens();
  copy_argument(work.rest, 2);
  if (send_command_expect(work.argument.data(), work.rest.data()) != 0) stop_session();
}

namespace {

// A mail text whose prompt did not come is given up: logged with its cause
// and ended, so the service drops it.
void give_up_mail_upload() {
  session.skip_block = 1;
  write_statement("logstat \"Failed\"");
  if (contains_nocase(token_text(1), "bj") != 0) {
    write_logger("Mail Upload Failed - Invalid Username");
  } else {
    write_logger("Mail Upload Failed - Cause Unknown");
  }
  if (session.m2_mode == 1) {
    port_putc(session.port, kCtrlZ);
  } else {
    send_text_nul("/\r");
  }
}

// A forum message whose subject was refused: the subject is skipped and
// the prompt answered again with the next argument.
void answer_forum_again() {
  port_putc(session.port, kCr);
  if (answer_prompt(work.argument.data(), token_text(2)) == 0) {
    write_logger("Forum Message Accepted with Invalid Username");
  } else {
    write_logger("Forum Upload Failed");
    stop_session();
  }
}

// A classified message whose subject was refused: the prompt is answered
// again with the subject altered.
void answer_classified_again() {
  append_text(work.rest, "-");
  send_text_nul("/\r");
  if (answer_prompt(work.argument.data(), work.rest.data()) == 0) {
    write_logger("Classified Message Accepted with Altered Subject");
  } else {
    write_logger("Classified Upload Failed");
    stop_session();
  }
}

}  // namespace

void command_answer() {
  copy_argument(work.argument, 1);
  rejoin_tokens();
  copy_argument(work.rest, 2);
  if (answer_prompt(work.argument.data(), work.rest.data()) == 0) return;

  // The prompt did not come. The containment tests run on the line buffer
  // itself and leave the rest of the line in upper case.
  if (session.mail_upload == 1) {
    give_up_mail_upload();
    return;
  }
  if (session.database_upload == 1) {
    write_statement("put \"Failed\" into fld \"status\"");
    write_logger("Database Upload Failed");
    session.step_failed = 1;
    return;
  }
  if (session.forum_mode == 1 && contains_nocase(token_text(1), "bj") != 0) {
    answer_forum_again();
    return;
  }
  if (session.classified_mode == 1 && contains_nocase(token_text(1), "bj") != 0) {
    answer_classified_again();
    return;
  }
  stop_session();
}

void command_expect_text() {
  session.prompt_state = 0;
  copy_argument(work.argument, 1);
  const int last = session.token_count > 0 ? session.token_count - 1 : 0;
  const bool forum = std::strcmp(token_text(last), "FORUM>") == 0;
  bool reply = false;
  if (session.token_count > 2) {
    if (std::strcmp(token_text(session.token_count - 2), ",") == 0) {
      copy_argument(work.rest, last);
      reply = work.rest[0] != 0;
    } else {
      rejoin_tokens();
      copy_argument(work.argument, 1);
    }
  }
  char* const line = work.line.data();
  int quiet_reads = 0;
  for (int32_t reads = 0; reads < kLoopLines; ++reads) {
    const int16_t r = read_line(line, kExpectPasses);
    if (r != 0) {
      if (session.database_upload == 1) {
        write_statement("put \"Failed\" into fld \"status\"");
        session.step_failed = 1;
        // A database step goes on waiting, but not for ever.
        if (++quiet_reads >= kDatabaseQuietReads) return;
      } else if (forum || contains_nocase(line, work.argument.data()) == 0) {
        return;
      }
    }
    if (!forum && contains_nocase(line, work.argument.data()) != 0) {
      if (session.online == 0) watch_dialect_line(line);
      if (reply) {
        send_with_cr(work.rest.data());
        wait_time(kAnswerSettlePasses);
      }
      return;
    }
    if (session.abort == 1) {
      stop_session();
      return;
    }
    // Every wait returns at once once running is 0: do not spin on it.
    if (session.running == 0) return;
  }
}

void command_send_line() {
  if (strcasecmp(token_text(1), "CR") == 0) {
    port_putc(session.port, kCr);
    return;
  }
  rejoin_tokens();
  copy_argument(work.argument, 1);
  send_with_cr(work.argument.data());
}

void command_pause_long() { wait_time(kLongPausePasses); }

// What arrives while the receive buffer empties is shown and captured as a
// time-mode pass would, so nothing received is lost from Session.TMP.
void command_end_text() {
  char pass[kPassBufferSize];
  const uint32_t until = tick_count() + kEndTextTicks;
  while (session.running == 1 && port_query(session.port, kQueryRxEmpty) == 0 &&
         static_cast<int32_t>(tick_count() - until) < 0) {
    pass[0] = 0;
    const PassOutcome outcome = receive_pass(session.port, 20, pass, nullptr, false);
    capture_received(pass, outcome);
  }
  if (session.running == 1) port_putc(session.port, kCtrlZ);
}

void command_write_result() {
  rejoin_tokens();
  write_statement(token_text(1));
}

void command_end_session() { stop_session(); }

void command_stay_online() {
  while (session.online == 1 && session.abort == 0 && session.running == 1) {
    // Without a line there is nothing to stay online for.
    if (!carrier_present(session.port)) {
      stop_session();
      return;
    }
    receive_wait(0, work.line.data(), ReceiveMode::time);
  }
}
