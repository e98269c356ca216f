// Placeholder until the executor lands.
#include "sessionrun/core/executor.h"

// Sends nothing and runs nothing: the text arguments are ignored and each result is constant.
void run_script() {}
void execute_command() {}
int16_t send_text_nul(const char*) { return -1; }
int16_t send_command_expect(const char*, const char*) { return 1; }
int16_t answer_prompt(const char*, const char*) { return 1; }
