// SPDX-License-Identifier: MIT
// Getting on line: dialling, the network's attention handshake, the greeting,
// and the watchers that react to single received lines.
//
// Every watcher tests with contains_nocase, so the line it is handed is left
// in upper case.
#include "sessionrun/dialogue/login_dialogue.h"

#include <strings.h>
#include <cstring>

#include "kits/console/console_kit.h"
#include "kits/serial/serial_kit.h"
#include "sessionrun/dialogue/new_mail.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/session/line_bytes.h"
#include "sessionrun/session/line_tokens.h"
#include "sessionrun/session/result_script.h"
#include "sessionrun/session/session_report.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/session_stop.h"
#include "sessionrun/session/text_helpers.h"

namespace {

constexpr int kHandshakeTries = 6;
constexpr int32_t kConnectPasses = 30;
constexpr int32_t kGreetingPasses = 60;
constexpr int32_t kHandshakePasses = 2;

// Control characters of a received text as "?", in place: it goes into a
// line a person reads.
char* printable(char* text) {
  for (char* p = text; *p != 0; ++p) {
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) *p = '?';
  }
  return text;
}

}  // namespace

int16_t dial_modem(int16_t port) {
  port_set_flow(port, 30, 70, 1, 1);
  return port_puts(port, session.dial_string.data(), kCr);
}

void dial_and_connect(const char* argument) {
  // A modem command cut to what dial_string holds would dial another
  // number: one that does not fit fails like a dialling that never connects,
  // and nothing goes to the modem.
  if (argument == nullptr) argument = "";
  if (std::strlen(argument) >= session.dial_string.size()) {
    screen_printf("\nDial command longer than %d characters: not dialled\n",
                  static_cast<int>(session.dial_string.size() - 1));
    report_stop_reason("dial command longer than the modem's %d characters, not dialled",
                       static_cast<int>(session.dial_string.size() - 1));
    stop_session();
    return;
  }
  copy_text(session.dial_string.data(), session.dial_string.size(), argument);
  int attempts = 0;
  std::array<char, kWorkTextSize> answer{};  // the modem's last words to a dialling
  while (session.dial_retries >= 0) {
    // A stop request during the hang-up between attempts came as an ESC
    // key that nothing has read yet: it must not let the modem dial again.
    if (stop_requested() != 0) break;
    dial_modem(session.port);
    ++attempts;
    forget_received_text();
    if (wait_for_text("NECT", kConnectPasses) == 0) return;
    copy_text(answer.data(), answer.size(), last_received_text());
    if (session.abort == 1 || stop_requested() != 0) break;
    if (carrier_present(session.port)) hang_up();
    // The decrease is permanent: a later dialling has fewer attempts left.
    --session.dial_retries;
  }
  if (attempts > 0) {
    // The modem's answer says why: BUSY, NO CARRIER, NO DIALTONE.
    char said[kWorkTextSize + 32] = "; the modem answered nothing";
    if (answer[0] != 0) {
      std::snprintf(said, sizeof said, "; the modem's last answer: \"%s\"",
                    printable(answer.data()));
    }
    report_stop_reason("no connection (\"NECT\") after %d dialling attempt%s of %ld passes each%s",
                       attempts, attempts == 1 ? "" : "s", static_cast<long>(kConnectPasses), said);
  }
  stop_session();
}

void read_greeting(const char* argument) {
  if (argument != nullptr && std::strcmp(argument, "realtime") == 0) session.fetch_new_mail = 0;

  char line[kLineBufferSize] = {};
  // A greeting that never ends is taken as ended after kLoopLines lines.
  for (int32_t reads = 0; reads < kLoopLines; ++reads) {
    if (read_line(line, kGreetingPasses) != 0) break;  // a prompt, silence or an abort
    watch_login_line(line);
    if (session.abort == 1) break;
  }
  // Only a greeting that ends with the main menu needs "MAIL" before the
  // first mail prompt.
  if (std::strncmp(line, "MAIN>", 5) != 0) session.first_mail_prompt = 0;

  if (session.online == 0 || session.abort == 1) {
    if (session.online == 0) {
      report_stop_reason("the greeting ended without the welcome (\"come to MCI\"): not logged in");
    }
    stop_session();
    return;
  }
  if (session.fetch_new_mail == 1) retrieve_new_mail();
}

void network_handshake(const char* argument) {
  if (argument == nullptr) argument = "";
  char line[kLineBufferSize] = {};
  if (std::strcmp(argument, "@") == 0) {
    for (int i = 0; i < kHandshakeTries; ++i) {
      port_puts(session.port, "@", kCr);
      if (read_line(line, kHandshakePasses) == 0) return;
      if (session.abort == 1) return;
    }
    return;
  }
  if (strcasecmp(argument, "A") == 0) {
    for (int i = 0; i < kHandshakeTries; ++i) {
      ticks_wait(kSecondTicks);
      port_putc(session.port, 'A');
      if (read_line(line, kHandshakePasses) == 0) return;
      if (session.abort == 1) return;
      port_puts(session.port, "", kCr);
    }
    return;
  }
  port_puts(session.port, argument, 0);
}

int16_t watch_login_line(char* line) {
  int16_t result = 1;
  // The service's own words, for a person to read should it refuse: the
  // tests below leave the line in upper case.
  char words[kLineBufferSize];
  if (session.online == 0) copy_text(words, sizeof words, line);
  if (contains_nocase(line, "ur INBOX has")) {
    session.inbox_has_mail = 1;
    // The count is the fourth word; splitting the line replaces the tokens
    // of the script line, which its command has already copied.
    copy_text(session.line_buffer.data(), session.line_buffer.size(), line);
    tokenise_line();
    session.inbox_count = session.token_count >= 4 ? decimal_value(token_text(3)) : 0;
    result = 0;
  }
  if (contains_nocase(line, "Press R")) {
    port_puts(session.port, "", kCr);  // an answer leaves now, not at the next kit call
    result = 0;
  }
  if (session.online == 1) return result;
  if (contains_nocase(line, "come to MCI")) {
    session.online = 1;
    console_bell();
    write_logger("Online!");
    return 0;
  }
  if (contains_nocase(line, "Sorry,") || contains_nocase(line, "ease login:")) {
    session.abort = 1;
    report_stop_reason("the service refused the login: \"%s\"", printable(words));
  }
  return result;
}

int16_t watch_message_line(char* line) {
  if (contains_nocase(line, "Press RETURN")) {
    port_puts(session.port, "", kCr);
  } else if (session.fax_line == 0 && contains_nocase(line, "Subject:  KOR_FaxMail")) {
    console_bell();
    screen_write("\n\n");
    session.fax_line = 1;
  }
  return 0;
}

void watch_dialect_line(char* line) {
  if (session.online == 0 && contains_nocase(line, "m/2")) session.m2_mode = 1;
}
