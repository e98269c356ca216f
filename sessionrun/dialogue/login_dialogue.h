// SPDX-License-Identifier: MIT
// Dialling, the network handshake, the greeting and the prompt watchers.
#pragma once

#include <cstdint>

int16_t dial_modem(int16_t port);
void dial_and_connect(const char* argument);
void read_greeting(const char* argument);
void network_handshake(const char* argument);

int16_t watch_login_line(char* line);
int16_t watch_message_line(char* line);
void watch_dialect_line(char* line);
