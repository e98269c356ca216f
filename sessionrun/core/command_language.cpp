// Placeholder until the command language lands.
#include "sessionrun/core/command_language.h"

int16_t decode_command(const char*) { return kCmdNone; }
