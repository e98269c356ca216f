// SPDX-License-Identifier: MIT
// The in-place tokeniser of session.line_buffer (session_state.h).
#pragma once

void clear_line_buffer();
void tokenise_line();
// Copies a received text into session.line_buffer (cut to its size) and
// splits it into tokens, replacing the tokens of the script line.
void tokenise_text(const char* text);
void trim_command_token();
void rejoin_tokens();

// Token k of the current line, where it lies in line_buffer (a containment
// test upper-cases it there, and with it the rest of a rejoined line), or
// an empty text when the line has no such token.
char* token_text(int k);
