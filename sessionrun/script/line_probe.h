// SPDX-License-Identifier: MIT
// sessionrun --probe COM SPEED: the line looked at before a call. The port
// is opened as a session opens it (device or URL, its locks, the speed and
// format), the modem is asked "AT" and never dialled, one finding a line goes
// to standard output, and the line is closed as a session closes it. No
// session file is written.
#pragma once

// The exit code: 0 when the line opened and the modem answered OK, 1 when
// it opened but something is wrong, and a session's refusal code when the
// port cannot be had (the reason on standard error).
int run_probe(const char* com_text, const char* speed_text);
