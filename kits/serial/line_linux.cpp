// SPDX-License-Identifier: MIT
// The Linux kit's lines: the device name chooses the back-end, and each
// line operation goes through the open one's table (line_backend.h).
//
// COM<n> in the current directory names port n - 1 when it exists, else
// /dev/ttyS<n-1>. When COM<n> is a symbolic link whose target text is a URL
// (rfc2217://, telnet://, tcp://), the line is that network connection;
// otherwise the name is a device path.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "kits/serial/line_backend.h"
#include "kits/serial/line_tty.h"
#include "kits/serial/link_url.h"
#include "kits/serial/net_line.h"
#include "kits/serial/port_model.h"
#include "kits/serial/serial_kit.h"

namespace {

// --- the network line: net_line.h's operations ------------------------------------

bool net_takes_link(const char* link) {
  NetUrl url;
  char why[160];
  return read_link_url(link, url, why) == LinkText::url;
}

// The COM name of the line being opened, for the back-end's notices.
char opening_name[32] = {};

int16_t net_open_link(const char* link, int32_t baud, int16_t parity, int16_t stop_bits,
                      int16_t data_bits, bool dtr, bool rts) {
  NetUrl url;
  char why[160];
  if (read_link_url(link, url, why) != LinkText::url) return kPortCannotOpen;
  net_port_name(opening_name);
  return net_open(url, link, baud, parity, stop_bits, data_bits, dtr, rts);
}

void net_line_restore() { net_set_flow(false); }

int16_t net_line_set_flow(bool on) { return net_set_flow(on) == 0 ? 0 : kPortBadArgument; }

void net_line_discard(int16_t which) { net_purge(which); }

bool net_line_status(LineStatus& s) {
  s.dcd = s.dsr = net_carrier();
  s.cts = net_cts();
  return true;
}

int net_line_poll_fd(bool, bool want_write, short* events) {
  return net_poll_fd(want_write, events);
}

// The port model reads after a sleep that found the socket readable; the
// socket itself needs nothing.
void net_line_poll_result(short) {}

// A socket has no settings of its own to put back.
void net_line_emergency_restore() {}

constexpr LineBackend kNetLine = {
    .takes_link = net_takes_link,
    .open = net_open_link,
    .close = net_close,
    .restore = net_line_restore,
    .set_dtr = net_set_dtr,
    .set_rts = net_set_rts,
    .set_flow = net_line_set_flow,
    .discard = net_line_discard,
    .read = net_read,
    .write = net_write,
    .output_queued = net_output_queued,
    .status = net_line_status,
    .poll_fd = net_line_poll_fd,
    .poll_result = net_line_poll_result,
    .emergency_restore = net_line_emergency_restore,
    .describe = net_describe,
};

static_assert(kLineLinkRoom > sizeof NetUrl::host + sizeof "rfc2217://[]:65535",
              "a link to any host a URL may name fits");

// --- no line open -------------------------------------------------------------------

void none_nothing() {}
int16_t none_not_open(bool) { return kPortNotOpen; }
void none_discard(int16_t) {}
long none_read(uint8_t*, std::size_t) { return -1; }
long none_write(const uint8_t*, std::size_t) { return -1; }
long none_output_queued() { return 0; }
bool none_status(LineStatus&) { return false; }
int none_poll_fd(bool, bool, short* events) {
  *events = 0;
  return -1;
}
void none_poll_result(short) {}
void none_describe(PortFindingFn) {}

constexpr LineBackend kNoLine = {
    .takes_link = nullptr,
    .open = nullptr,
    .close = none_nothing,
    .restore = none_nothing,
    .set_dtr = none_not_open,
    .set_rts = none_not_open,
    .set_flow = none_not_open,
    .discard = none_discard,
    .read = none_read,
    .write = none_write,
    .output_queued = none_output_queued,
    .status = none_status,
    .poll_fd = none_poll_fd,
    .poll_result = none_poll_result,
    .emergency_restore = none_nothing,
    .describe = none_describe,
};

// The back-ends in the order they are offered a name: each that takes
// links before the one that takes every path.
constexpr std::array<const LineBackend*, 2> kBackends = {&kNetLine, &kTtyLine};

// The open line's table; kNoLine while none is open.
const LineBackend* line = &kNoLine;

// COM<n+1> here when that name exists, else /dev/ttyS<n>.
void device_name(int16_t port, char (&name)[32]) {
  std::snprintf(name, sizeof name, "COM%d", port + 1);
  struct stat st {};
  if (lstat(name, &st) != 0) std::snprintf(name, sizeof name, "/dev/ttyS%d", port);
}

}  // namespace

int16_t line_define(int16_t, uint16_t, int16_t, int16_t, int16_t) { return 0; }

int16_t line_open(int16_t port, int32_t baud, int16_t parity, int16_t stop_bits, int16_t data_bits,
                  bool dtr, bool rts) {
  char name[32];
  device_name(port, name);
  if (line != &kNoLine) {
    std::fprintf(stderr, "%s: serial port %s: already open\n", program_invocation_short_name, name);
    return kPortCannotOpen;
  }
  // The link's own text, not what it leads to: a URL is no path.
  char target[kLineLinkRoom];
  const ssize_t n = readlink(name, target, sizeof target - 1);
  const bool is_link = n > 0 && static_cast<std::size_t>(n) < sizeof target - 1;
  if (is_link) target[n] = 0;
  std::snprintf(opening_name, sizeof opening_name, "COM%d", port + 1);
  for (const LineBackend* b : kBackends) {
    const bool takes = b->takes_link == nullptr || (is_link && b->takes_link(target));
    if (!takes) continue;
    const int16_t r = b->open(b->takes_link == nullptr ? name : target, baud, parity, stop_bits,
                              data_bits, dtr, rts);
    if (r == 0) line = b;
    return r;
  }
  return kPortCannotOpen;  // not reached: the last back-end takes every path
}

int16_t line_enable() { return 0; }

void line_close() {
  line->close();
  line = &kNoLine;
}

void line_restore() { line->restore(); }
int16_t line_set_dtr(bool on) { return line->set_dtr(on); }
int16_t line_set_rts(bool on) { return line->set_rts(on); }
int16_t line_set_flow(bool on) { return line->set_flow(on); }
void line_flow_signal(int16_t) {}
void line_discard(int16_t which) { line->discard(which); }
long line_read(uint8_t* out, std::size_t room) { return line->read(out, room); }
long line_write(const uint8_t* data, std::size_t n) { return line->write(data, n); }
long line_output_queued() { return line->output_queued(); }
bool line_refuses_tx() { return false; }
bool line_status(LineStatus& s) { return line->status(s); }

int line_poll_fd(bool want_read, bool want_write, short* events) {
  return line->poll_fd(want_read, want_write, events);
}

void line_poll_result(short revents) { line->poll_result(revents); }
void line_emergency_restore() { line->emergency_restore(); }

int16_t port_describe(int16_t, PortFindingFn finding) {
  if (line == &kNoLine) return kPortNotOpen;
  line->describe(finding);
  return 0;
}

void port_quiet_notices(bool quiet) { net_quiet_notices(quiet); }
