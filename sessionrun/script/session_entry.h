// SPDX-License-Identifier: MIT
// Entry, command line and lifecycle of a session.
#pragma once

#include <cstdint>

// Runs one whole session from the command line and returns the process exit
// code (the caller ends the process with it).
int run_session(int argc, char** argv);

// Port address and IRQ from the port table (ports 0 to 3): 0, or 1 with
// nothing changed for any other port. run_session asks only for COM3, COM4.
int16_t lookup_port_address();

// Names the UART of a port beyond COM2 (session.port), then opens the port
// at session.baud as every session does: 8N1, DTR and RTS raised. 0, or the
// port table's or the kit's refusal.
int16_t open_session_port();
