// Placeholder until the 1K-block sender lands.
#include "sessionrun/link/send_1k.h"

int16_t send_1k(int16_t, const char*, XferStatusFn, XferIdleFn, int16_t) { return -602; }
