// SPDX-License-Identifier: MIT
// Stopping a session: the stop flags, the hang-up and the files closed.
#pragma once

// Shows what waits in the receive buffer without recording it.
void drain_to_screen();

// Ends the call on the modem line if there is one.
void hang_up();

// running := 0, writes the feedback, closes script, result and log files.
void close_session_files();

// running := 0 and abort := 1: the one way a session is ended.
void stop_session();
