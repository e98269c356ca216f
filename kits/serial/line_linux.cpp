// The Linux kit's lines: the device name chooses the back-end, and each
// line operation goes to the one that is open.
//
// COM<n> in the current directory names port n - 1 when it exists, else
// /dev/ttyS<n-1>. When COM<n> is a symbolic link whose target text is a URL
// (rfc2217://, telnet://, tcp://), the line is that network connection;
// otherwise the name is a device path.
//
// The port model's writer thread calls line_write while the main thread
// reads, asks and changes modem lines. A termios device's write is a plain
// system call on a descriptor of its own; a network line's is not (the
// codec, the pending protocol bytes, the socket that a read may close), so
// every call into the network back-end holds one lock. The lock is
// recursive: an answer shown on the screen from inside a read may pump the
// port again on the same thread.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "kits/serial/line_tty.h"
#include "kits/serial/net_line.h"
#include "kits/serial/port_model.h"
#include "kits/serial/serial_kit.h"

namespace {

enum class LineKind : uint8_t { none, tty, net };

LineKind kind = LineKind::none;

std::recursive_mutex net_lock;
using NetHold = std::lock_guard<std::recursive_mutex>;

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
  if (kind != LineKind::none) {
    std::fprintf(stderr, "%s: serial port %s: already open\n", program_invocation_short_name, name);
    return kPortCannotOpen;
  }
  // The link's own text, not what it leads to: a URL is no path.
  char target[sizeof NetUrl::host + 32];
  const ssize_t n = readlink(name, target, sizeof target - 1);
  NetUrl url;
  if (n > 0 && static_cast<std::size_t>(n) < sizeof target - 1) {
    target[n] = 0;
    if (net_parse_url(target, url)) {
      const int16_t r = net_open(url, target, baud, parity, stop_bits, data_bits, dtr, rts);
      if (r == 0) kind = LineKind::net;
      return r;
    }
  }
  const int16_t r = tty_open(name, baud, parity, stop_bits, data_bits, dtr, rts);
  if (r == 0) kind = LineKind::tty;
  return r;
}

int16_t line_enable() { return 0; }

void line_close() {
  switch (kind) {
    case LineKind::tty: tty_close(); break;
    case LineKind::net: { NetHold hold(net_lock); net_close(); } break;
    case LineKind::none: break;
  }
  kind = LineKind::none;
}

void line_restore() {
  switch (kind) {
    case LineKind::tty: tty_restore(); break;
    case LineKind::net: { NetHold hold(net_lock); net_set_flow(false); } break;
    case LineKind::none: break;
  }
}

int16_t line_set_dtr(bool on) {
  switch (kind) {
    case LineKind::tty: return tty_set_dtr(on);
    case LineKind::net: { NetHold hold(net_lock); return net_set_dtr(on); }
    case LineKind::none: break;
  }
  return kPortNotOpen;
}

int16_t line_set_rts(bool on) {
  switch (kind) {
    case LineKind::tty: return tty_set_rts(on);
    case LineKind::net: { NetHold hold(net_lock); return net_set_rts(on); }
    case LineKind::none: break;
  }
  return kPortNotOpen;
}

int16_t line_set_flow(bool on) {
  switch (kind) {
    case LineKind::tty: return tty_set_flow(on);
    case LineKind::net: {
      NetHold hold(net_lock);
      return net_set_flow(on) == 0 ? 0 : kPortBadArgument;
    }
    case LineKind::none: break;
  }
  return kPortNotOpen;
}

void line_flow_signal(int16_t) {}

void line_discard(int16_t which) {
  switch (kind) {
    case LineKind::tty: tty_discard(which); break;
    case LineKind::net: { NetHold hold(net_lock); net_purge(which); } break;
    case LineKind::none: break;
  }
}

long line_read(uint8_t* out, std::size_t room) {
  switch (kind) {
    case LineKind::tty: return tty_read(out, room);
    case LineKind::net: { NetHold hold(net_lock); return net_read(out, room); }
    case LineKind::none: break;
  }
  return -1;
}

long line_write(const uint8_t* data, std::size_t n) {
  switch (kind) {
    case LineKind::tty: return tty_write(data, n);
    case LineKind::net: { NetHold hold(net_lock); return net_write(data, n); }
    case LineKind::none: break;
  }
  return -1;
}

long line_output_queued() {
  switch (kind) {
    case LineKind::tty: return tty_output_queued();
    case LineKind::net: { NetHold hold(net_lock); return net_output_queued(); }
    case LineKind::none: break;
  }
  return 0;
}

bool line_refuses_tx() { return false; }

bool line_status(LineStatus& s) {
  switch (kind) {
    case LineKind::tty: return tty_status(s);
    case LineKind::net: {
      NetHold hold(net_lock);
      s.dcd = s.dsr = net_carrier();
      s.cts = net_cts();
      return true;
    }
    case LineKind::none: break;
  }
  return false;
}

int line_poll_fd(bool want_read, bool want_write, short* events) {
  switch (kind) {
    case LineKind::tty: return tty_poll_fd(want_read, want_write, events);
    case LineKind::net: { NetHold hold(net_lock); return net_poll_fd(want_write, events); }
    case LineKind::none: break;
  }
  *events = 0;
  return -1;
}

void line_poll_result(short revents) {
  if (kind == LineKind::tty) tty_poll_result(revents);
  if (kind == LineKind::net) {
    NetHold hold(net_lock);
    net_poll_result(revents);
  }
}

void line_emergency_restore() {
  if (kind == LineKind::tty) tty_emergency_restore();
}

bool line_write_threadsafe() { return kind != LineKind::none; }
