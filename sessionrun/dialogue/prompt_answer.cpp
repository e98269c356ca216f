// SPDX-License-Identifier: MIT
// Sending a line, a command and its expected answer, a prompt's answer.
#include "sessionrun/dialogue/prompt_answer.h"

#include <strings.h>

#include "kits/serial/serial_kit.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/session/line_bytes.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/text_helpers.h"

namespace {

// Passes a command's or a prompt's wait may take before it gives up.
constexpr int32_t kCommandAnswerPasses = 25;  // the answer to a sent command
constexpr int32_t kPromptPasses = 30;         // a prompt
constexpr int32_t kSubjectPasses = 6;         // a "Subj..." prompt, which may never come
// One quiet pass before a command, so the service has finished its last line.
constexpr int16_t kSettlePasses = 1;

}  // namespace

void send_with_cr(const char* text) {
  note_typed(text);
  port_puts(session.port, text, kCr);
}

int16_t send_text_nul(const char* text) {
  char buffer[kWorkTextSize];
  copy_text(buffer, sizeof buffer, text);
  return port_puts(session.port, buffer, 0);
}

int16_t send_command_expect(const char* command, const char* text) {
  wait_time(kSettlePasses);
  send_with_cr(command);
  return wait_for_text(text, kCommandAnswerPasses);
}

int16_t answer_prompt(const char* prompt, const char* answer) {
  char reply[kWorkTextSize];
  copy_text(reply, sizeof reply, answer);
  // A session that starts at the main menu must ask for the mail menu first.
  if (session.first_mail_prompt == 1 && strncasecmp(prompt, "MAIL>", 5) == 0) {
    session.first_mail_prompt = 0;
    send_with_cr("MAIL");
  }
  const int16_t r =
      wait_for_text(prompt, strncasecmp(prompt, "Subj", 4) == 0 ? kSubjectPasses : kPromptPasses);
  if (r != 0) return r;
  send_with_cr(reply);
  return 0;
}
