// Placeholder until the termios UART driver lands.
#include "sessionrun/link/serial_kit.h"

int16_t port_define(int16_t port, uint16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t,
                    int16_t, int16_t, int16_t) {
  return (port < 0 || port > 34) ? kPortBadNumber : 0;
}
int16_t port_open(int16_t, int16_t, uint16_t, uint16_t, int32_t, int16_t, int16_t, int16_t,
                  int16_t, int16_t) {
  return kPortCannotOpen;
}
int16_t port_enable(int16_t, int16_t) { return kPortNotOpen; }
int16_t port_close(int16_t) { return kPortNotOpen; }
int16_t port_restore(int16_t) { return kPortNotOpen; }
int16_t port_set_dtr(int16_t, int16_t) { return kPortNotOpen; }
int16_t port_set_rts(int16_t, int16_t) { return kPortNotOpen; }
int16_t port_flush(int16_t, int16_t) { return kPortNotOpen; }
int16_t port_set_flow(int16_t, int16_t, int16_t, int16_t, int16_t) { return kPortNotOpen; }
int16_t port_flow_signal(int16_t, int16_t) { return kPortNotOpen; }
int16_t port_query(int16_t, int16_t) { return kPortNotOpen; }
int16_t port_line_status(int16_t, int16_t, int16_t) { return 0; }
int16_t port_getc(int16_t) { return kPortNotOpen; }
int16_t port_getc_wait(int16_t, int16_t) { return kPortNotOpen; }
int16_t port_putc(int16_t, int16_t) { return kPortNotOpen; }
int16_t port_puts(int16_t, const char*, int16_t) { return kPortNotOpen; }
int16_t port_tx_free(int16_t) { return 0; }
