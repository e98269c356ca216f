// SPDX-License-Identifier: MIT
// The small send-and-wait operations the commands and the dialogue share.
#pragma once

#include <cstdint>

// Sends a text and CR.
void send_with_cr(const char* text);

// The text (at most kWorkTextSize - 1 characters), then a NUL byte; result
// of port_puts.
int16_t send_text_nul(const char* text);

// wait_time(1), the command and CR, then wait_for_text(text, 25).
int16_t send_command_expect(const char* command, const char* text);

// Waits for the prompt and answers it with CR: 0 when the answer was sent,
// else the non-zero result of the wait.
int16_t answer_prompt(const char* prompt, const char* answer);
