// Placeholder until the script reader lands.
#include "sessionrun/core/script_reader.h"

int16_t open_session_files() { return 1; }
int16_t read_script_line() { return 1; }
void clear_line_buffer() {}
void tokenise_line() {}
void trim_command_token() {}
void rejoin_tokens() {}
const char* token_text(int) { return ""; }
