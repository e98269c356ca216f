// Placeholder until the network back-ends land: no link target is a URL.
#include "kits/serial/net_line.h"

bool net_parse_url(std::string_view, NetUrl&) { return false; }
int16_t net_open(const NetUrl&, const char*, int32_t, int16_t, int16_t, int16_t, bool, bool) {
  return -3;
}
void net_close() {}
int net_poll_fd(bool, short* events) {
  *events = 0;
  return -1;
}
long net_read(uint8_t*, std::size_t) { return -1; }
long net_write(const uint8_t*, std::size_t) { return -1; }
long net_output_queued() { return 0; }
int16_t net_set_dtr(bool) { return -6; }
int16_t net_set_rts(bool) { return -6; }
int16_t net_set_flow(bool) { return -6; }
int16_t net_purge(int16_t) { return -6; }
bool net_carrier() { return false; }
bool net_cts() { return false; }
