// SPDX-License-Identifier: MIT
// Forum reading: the watcher that looks at single received forum lines and
// answers the forum's questions.
#include "sessionrun/dialogue/forum_reading.h"

#include <array>
#include <cstdio>

#include "kits/serial/serial_kit.h"
#include "sessionrun/dialogue/prompt_answer.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/session/line_bytes.h"
#include "sessionrun/session/line_tokens.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/text_helpers.h"

namespace {

// Asks for the messages after last_read, or for all new ones when the
// forum's highest number gives none.
void ask_for_new_messages(char* line, int32_t last_read) {
  tokenise_text(line);
  int32_t highest = 0;
  if (session.token_count > 0) {
    // Message numbers run past 16 bits on a busy forum: read all 32.
    highest = decimal_value32(token_text(session.token_count - 1));
  }
  // The service takes a 16-bit count; a difference beyond it is held at
  // the limit rather than wrapped, so it keeps its sign.
  const int16_t k = clamp_int16(int64_t{highest} - last_read);
  std::array<char, 32> request{};
  if (k > 0) {
    std::snprintf(request.data(), request.size(), "HIGH %d", k);
  } else {
    copy_text(request.data(), request.size(), "HIGH NEW");
  }
  answer_prompt("FORUM>", request.data());
  answer_prompt("FORUM>", "read new ns");
  wait_time(1);
}

// A stop inside the pauses ends the answer there.
void answer_name_question() {
  port_puts(session.port, session.user_name.data(), kCr);
  wait_time(1);
  if (session.running == 1) port_putc(session.port, kCr);
  wait_time(3);
  if (session.running == 1) port_puts(session.port, "Y", kCr);
}

}  // namespace

int16_t watch_forum_line(char* line, int32_t last_read) {
  if (last_read != 0 && contains_nocase(line, "m contains messages") != 0) {
    ask_for_new_messages(line, last_read);
    return kForumAskedNew;
  }
  if (contains_nocase(line, "st and last name") != 0) {
    answer_name_question();
    return kForumNameAnswered;
  }
  if (contains_nocase(line, "nonmember") != 0) {
    close_capture();
    session.skip_rest = 1;
    port_puts(session.port, "", kCtrlZ);  // leaves now, as an answer
    return kForumNotMember;
  }
  return kForumNothing;
}
