// SPDX-License-Identifier: MIT
// The Hayes-style modem in front of the service: command mode with AT
// commands, dialling, and the "+++" escape while a call is up.
#pragma once

#include "hostsim/pty_line.h"
#include "hostsim/scenario.h"

struct ModemState {
  bool echo = true;       // E1: command characters are echoed
  size_t dial_count = 0;  // dialling attempts so far in this run
};

// Runs command mode until a dial connects (kLineOk, line.online set), the
// program closes the line (kLineHungUp) or hostsim is stopped.
int run_modem(PtyLine& line, const Scenario& scenario, ModemState& modem);

// The escape handler of the line: command mode during a call. ATH ends
// the call (kLineHungUp with the line still open), ATO goes back on line.
int modem_escape(PtyLine& line);
