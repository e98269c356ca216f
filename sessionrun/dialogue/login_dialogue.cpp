// Placeholder until dialling and login land.
#include "sessionrun/dialogue/login_dialogue.h"

int16_t dial_modem(int16_t) { return -1; }
void dial_and_connect(const char*) {}
void read_greeting(const char*) {}
void network_handshake(const char*) {}
int16_t watch_login_line(char*) { return 1; }
int16_t watch_message_line(char*) { return 0; }
void watch_dial_failure(char*) {}
void watch_dialect_line(char*) {}
