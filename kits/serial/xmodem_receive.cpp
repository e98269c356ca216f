// Placeholder until the XMODEM receivers land.
#include "sessionrun/link/serial_kit.h"

int16_t xfer_xmodem_receive(int16_t, const char*, XferStatusFn, XferIdleFn, int16_t) { return -1; }
int16_t xfer_1k_receive(int16_t, const char*, XferStatusFn, XferIdleFn, int16_t) { return -1; }
