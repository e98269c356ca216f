// Placeholder until the result writer lands.
#include "sessionrun/core/result_script.h"

void write_statement(const char*) {}
void write_logger(const char*) {}
void write_feedback() {}
