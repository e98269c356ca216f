// SPDX-License-Identifier: MIT
// The session files and the script reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sessionrun/session/line_tokens.h"
#include "sessionrun/session/text_helpers.h"

// Opens script.bed in the current directory for reading, if it is a regular
// file; nullptr with errno set otherwise (EISDIR, EINVAL for what is no
// regular file).
std::FILE* open_script_file();

// Opens script.res, script.bed and Session.TMP; 0 when all three are open.
int16_t open_session_files();

// Makes the next command line of script.bed the current line: 0 when a line
// is ready (possibly empty), 1 when the script is exhausted. A line of 80
// characters or more is never handed over, whole or in part; the screen
// names it. open_session_files starts the reading afresh.
int16_t read_script_line();

// Whether the line just tokenised from the first `kept` characters of a
// script line is a comment: its first token is rem (any letter case). For a
// line too long to keep whole (`first_dropped` its 80th character), a first
// token that runs to the end of the kept text may go on beyond it.
bool is_comment_line(int kept, bool too_long, char first_dropped);

// The line last handed over by read_script_line: its number in script.bed
// (from 1) and its text as written, until the next read_script_line.
int32_t script_line_number();
const char* script_line_text();
