// The session files, the script reader and the in-place tokeniser.
#pragma once

#include <cstdint>

// Opens script.res, script.bed and Session.TMP; 0 when all three are open.
int16_t open_session_files();

// Makes the next command line of script.bed the current line: 0 when a line
// is ready (possibly empty), 1 when the script is exhausted.
int16_t read_script_line();

void clear_line_buffer();
void tokenise_line();
void trim_command_token();
void rejoin_tokens();

// Token k of the current line, or "" when the line has no such token.
const char* token_text(int k);
