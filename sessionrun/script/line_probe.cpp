// SPDX-License-Identifier: MIT
// The line probe.
#include "sessionrun/script/line_probe.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "kits/console/console_kit.h"
#include "kits/console/tick_time.h"
#include "kits/serial/line_trace.h"
#include "kits/serial/serial_kit.h"
#include "sessionrun/script/command_line.h"
#include "sessionrun/script/session_entry.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/session_stop.h"
#include "sessionrun/session/text_helpers.h"

namespace {

constexpr char kAttention[] = "AT";
// How long the modem has to answer, as a person would wait at a terminal.
constexpr int64_t kAnswerSeconds = 2;
// What is kept of the answer: more than any modem says to AT.
constexpr std::size_t kAnswerRoom = 128;

bool trouble_found = false;

void say(const char* text, bool trouble) {
  screen_printf("%s\n", text);
  trouble_found = trouble_found || trouble;
}

// What came back after AT CR within the time, and when "OK" had come.
struct ModemAnswer {
  std::array<uint8_t, kAnswerRoom> bytes{};
  std::size_t length = 0;
  int32_t ok_ticks = -1;  // ticks after the command to the end of "OK", or -1
};

// The answer holds "OK" followed by a line end: a modem's verbose result.
bool holds_ok(const ModemAnswer& a) {
  const std::string_view text(reinterpret_cast<const char*>(a.bytes.data()), a.length);
  return text.find("OK\r") != std::string_view::npos;
}

// Everything in the answer is the command's own echo and line ends.
bool echo_only(const ModemAnswer& a) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < a.length; ++i) {
    const uint8_t b = a.bytes[i];
    if (b == '\r' || b == '\n') continue;
    if (k >= sizeof kAttention - 1 || (b & 0x7F) != static_cast<uint8_t>(kAttention[k])) {
      return false;
    }
    ++k;
  }
  return k > 0;
}

// Sends AT CR and takes what comes back for kAnswerSeconds, or until an OK.
ModemAnswer ask_modem() {
  ModemAnswer a;
  port_puts(session.port, kAttention, '\r');
  const uint32_t sent = tick_count();
  const int32_t allowed = static_cast<int32_t>(seconds_to_ticks(kAnswerSeconds));
  while (ticks_between(sent, tick_count()) < allowed) {
    const int16_t c = port_getc_wait(session.port, 1);
    if (c < 0) continue;
    if (a.length < a.bytes.size()) a.bytes[a.length++] = static_cast<uint8_t>(c);
    if (a.ok_ticks < 0 && holds_ok(a)) a.ok_ticks = ticks_between(sent, tick_count());
    if (a.ok_ticks >= 0 && c == '\n') break;  // the result's line is whole
  }
  return a;
}

void say_modem(const ModemAnswer& a) {
  char shown[kAnswerRoom * 4 + 1];
  line_trace_render(std::span<const uint8_t>(a.bytes.data(), a.length), shown, sizeof shown);
  char text[sizeof shown + 96];
  if (a.ok_ticks >= 0) {
    const long tenths = static_cast<long>((tick_start_ns(a.ok_ticks) + 50'000'000) / 100'000'000);
    std::snprintf(text, sizeof text, "modem: answers AT<0D> with OK in %ld.%ld s: %s", tenths / 10,
                  tenths % 10, shown);
    say(text, false);
  } else if (a.length == 0) {
    std::snprintf(text, sizeof text, "modem: nothing came back within %ld s of AT<0D>",
                  static_cast<long>(kAnswerSeconds));
    say(text, true);
  } else if (echo_only(a)) {
    std::snprintf(text, sizeof text,
                  "modem: only the echo of AT<0D> came back within %ld s, no OK: %s",
                  static_cast<long>(kAnswerSeconds), shown);
    say(text, true);
  } else {
    std::snprintf(text, sizeof text, "modem: no OK within %ld s of AT<0D>; it sent: %s",
                  static_cast<long>(kAnswerSeconds), shown);
    say(text, true);
  }
}

int exit_code_of(int16_t r) { return r < 0 ? -static_cast<int>(r) : r; }

}  // namespace

int run_probe(const char* com_text, const char* speed_text) {
  trouble_found = false;
  session.baud = decimal_value(speed_text);
  session.port = static_cast<int16_t>(decimal_value(com_text) - 1);
  session.running = 1;
  // The line's own notices are findings here, said with the others.
  port_quiet_notices(true);
  int16_t r = open_session_port();
  if (r != 0) {
    explain_port_refusal(r, speed_text, com_text);
    return exit_code_of(r);
  }
  r = port_enable(session.port, 3);
  if (r != 0) {
    explain_port_refusal(r, speed_text, com_text);
    port_close(session.port);
    return exit_code_of(r);
  }
  port_flush(session.port, 3);
  const ModemAnswer answer = ask_modem();
  port_describe(session.port, say);
  if (session.baud < 300) {
    say("speed: below 300 bit/s, a session runs no script line (sessions run at 300 to 32767)",
        true);
  }
  say_modem(answer);
  // What came after the answer is not the screen's: the findings are.
  while (port_getc(session.port) >= 0) {}
  hang_up();
  port_close(session.port);
  return trouble_found || answer.ok_ticks < 0 ? 1 : 0;
}
