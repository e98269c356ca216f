// Placeholder until the XMODEM sender lands.
#include "sessionrun/link/serial_kit.h"

int16_t xfer_xmodem_send(int16_t, const char*, XferStatusFn, XferIdleFn, int16_t) { return -1; }
