// SPDX-License-Identifier: MIT
// The far end played again from a recording (kits/serial/recording_read.h):
// each chunk the far end sent goes out once the session has sent what came
// before it in the recording, after the recorded gap (stretched or dropped
// by the pace). The session's bytes must be the recorded ones, except where
// the recording holds a secret span: that takes whatever the session sends
// up to its line end, and the far end's echo of it replays as those bytes.
// At the first byte that differs, the replay names it in one line, stops
// answering and hangs up two seconds later.
#pragma once

#include "hostsim/pty_line.h"
#include "kits/serial/recording_read.h"

// How the recorded gaps are kept: a factor (1 as recorded), or none.
struct ReplayPace {
  double factor = 1.0;
  bool fast = false;
};

// Reads "recorded", "fast" or a factor N (0 < N <= 1000). False when it
// is none of them.
bool read_pace(const char* text, ReplayPace& pace);

// Plays the recording on the line, whose call has just begun (a program
// opened the pseudo-terminal, or a connection was accepted). Returns 0 when
// the session did all the recording did, 1 after a divergence (named on
// standard error and in the log), or kLineStopped.
int run_replay(PtyLine& line, const Recording& recording, ReplayPace pace);
