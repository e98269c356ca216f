// SPDX-License-Identifier: MIT
#include "hostsim/modem.h"

#include <cctype>
#include <string>

#include "hostsim/trace_log.h"

namespace {

// Plays a modem's command mode on a line: it reads typed lines, acts on those starting with AT and
// answers with result text. run_modem works before a call and returns kLineOk once a dial
// connects, with line.online set. modem_escape runs a like loop during a call, and line_read_line
// reaches it through escape_handler. That handler receives only the line, so run_modem leaves the
// scenario and modem state in two file-level pointers, and both objects must outlive the call.
constexpr int kCommandWaitMs = 60000;

const Scenario* escape_scenario = nullptr;
ModemState* escape_modem = nullptr;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

int result(PtyLine& line, const char* text) {
  return line_send_raw(line, std::string("\r\n") + text + "\r\n");
}

// Applies the settings of an AT line other than D (E0/E1, Z). Returns
// true when it held H (hang up).
bool apply_settings(const std::string& cmd, ModemState& modem) {
  bool hang_up = false;
  // Starts after "AT". ATE0 turns echo off; a bare ATE has no argument and turns it on.
  for (size_t i = 2; i < cmd.size(); ++i) {
    const char c = cmd[i];
    const char arg = i + 1 < cmd.size() ? cmd[i + 1] : '\0';
    if (c == 'E') modem.echo = arg != '0';
    if (c == 'Z') modem.echo = true;
    if (c == 'H') hang_up = true;
  }
  return hang_up;
}

}  // namespace

int run_modem(PtyLine& line, const Scenario& scenario, ModemState& modem) {
  escape_scenario = &scenario;
  escape_modem = &modem;
  line.online = false;
  std::string typed;
  for (;;) {
    const int r = line_read_line(line, typed, kCommandWaitMs);
    if (r == kLineTimeout) continue;
    if (r != kLineOk) return r;
    if (modem.echo && line_send_raw(line, typed + "\r") != kLineOk) return kLineHungUp;
    const std::string cmd = upper(typed);
    if (cmd.size() < 2 || cmd.compare(0, 2, "AT") != 0) continue;  // not for the modem
    const size_t d = cmd.find('D', 2);
    if (d == std::string::npos) {
      apply_settings(cmd, modem);
      if (result(line, "OK") != kLineOk) return kLineHungUp;
      continue;
    }
    // Each attempt takes the next result and the last one repeats: with "busy connect", the first
    // dial is busy and later ones connect. The list must not be empty, or size() - 1 would wrap.
    const DialResult outcome = scenario.dial[std::min(modem.dial_count, scenario.dial.size() - 1)];
    ++modem.dial_count;
    trace_event("dialling %s (attempt %zu)", typed.c_str() + d + 1, modem.dial_count);
    // The modem is busy dialling: what arrives meanwhile is dropped.
    std::string ignored;
    // A time-out is the normal end of the delay; a complete typed line cuts it short.
    const int w = line_read_line(line, ignored, scenario.dial_delay_ms);
    if (w != kLineTimeout && w != kLineOk) return w;
    switch (outcome) {
      case DialResult::connect:
        if (result(line, scenario.connect_text.c_str()) != kLineOk) return kLineHungUp;
        line.online = true;
        trace_event("call connected");
        return kLineOk;
      case DialResult::busy:
        if (result(line, "BUSY") != kLineOk) return kLineHungUp;
        break;
      case DialResult::no_carrier:
        if (result(line, "NO CARRIER") != kLineOk) return kLineHungUp;
        break;
      case DialResult::silent: break;
    }
  }
}

int modem_escape(PtyLine& line) {
  trace_event("escape to command mode");
  // While this is false, line_read_line cannot arm "+++" again inside this handler.
  line.online = false;
  if (result(line, "OK") != kLineOk) return kLineHungUp;
  std::string typed;
  for (;;) {
    const int r = line_read_line(line, typed, kCommandWaitMs);
    if (r == kLineTimeout) continue;
    if (r != kLineOk) return r;
    if (escape_modem != nullptr && escape_modem->echo) line_send_raw(line, typed + "\r");
    const std::string cmd = upper(typed);
    if (cmd.size() < 2 || cmd.compare(0, 2, "AT") != 0) continue;
    ModemState scratch;
    const bool hang_up = apply_settings(cmd, escape_modem != nullptr ? *escape_modem : scratch);
    if (hang_up) {
      result(line, "OK");
      trace_event("call ended by ATH");
      return kLineHungUp;
    }
    if (cmd.find('O', 2) != std::string::npos) {
      result(line, escape_scenario != nullptr ? escape_scenario->connect_text.c_str() : "CONNECT");
      line.online = true;
      return kLineOk;
    }
    if (result(line, "OK") != kLineOk) return kLineHungUp;
  }
}
