// The session files, the script reader and the in-place tokeniser.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens script.res, script.bed and Session.TMP; 0 when all three are open.
int16_t open_session_files();

// Makes the next command line of script.bed the current line: 0 when a line
// is ready (possibly empty), 1 when the script is exhausted. A line of 80
// characters or more is never handed over, whole or in part; the screen
// names it. open_session_files starts the reading afresh.
int16_t read_script_line();

void clear_line_buffer();
void tokenise_line();
// Copies a received text into session.line_buffer (cut to its size) and
// splits it into tokens, replacing the tokens of the script line.
void tokenise_text(const char* text);
void trim_command_token();
void rejoin_tokens();

// Token k of the current line, or "" when the line has no such token.
const char* token_text(int k);

// Copies text into a buffer of `size` bytes, cut to size - 1 characters and
// always terminated. Returns the number of characters copied.
std::size_t copy_text(char* to, std::size_t size, const char* from);

// The standard decimal conversion (leading white space, optional sign,
// digits up to the first other character, 0 when there are none), taken as
// a signed 16-bit number: the low 16 bits, so 38400 reads as -27136.
int16_t decimal_value(const char* text);

// The same conversion kept as a signed 32-bit number (clamped at its range).
int32_t decimal_value32(const char* text);
// A value held at the signed 16-bit limits rather than wrapped.
int16_t clamp_int16(int64_t value);
