// SPDX-License-Identifier: MIT
// The secrets of script lines, by the words that ask for one
// (kits/serial/line_secrets.h).
//
// A line's shown form is made as the line starts, before any prompt it
// answers has come, so it never holds what the line answers or sends as a
// line (an a line's answer, a w line's reply, an s line's text), nor
// anything after a word that asks for a secret. Those bytes show where they
// cross the line, unless the prompt asked for a secret: the line trace
// hides them then.
#pragma once

#include <cstddef>
#include <cstdint>

// A session starts: no secret known.
void script_secrets_reset();

// Script line `text` as it may be shown: each word of its answer and each
// word after one that asks for a secret as "*", and every known secret
// too. At most size - 1 characters, terminated.
void script_line_shown(const char* text, char* out, std::size_t size);

// The current script line (session.tokens), about to run as command
// `code`: what it will send of a secret becomes a known secret. That is
// what follows a word that asks for one, and all that an s line sends after
// a w that waited for a prompt asking for one.
void script_line_secrets(int16_t code);
