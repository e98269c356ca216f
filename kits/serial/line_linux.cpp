// The Linux kit's lines: the device name chooses the back-end, and each
// line operation goes to the one that is open.
//
// COM<n> in the current directory names port n - 1 when it exists, else
// /dev/ttyS<n-1>. When COM<n> is a symbolic link whose target text is a URL
// (rfc2217://, telnet://, tcp://), the line is that network connection;
// otherwise the name is a device path.
//
// The port model's writer runs here on a thread of its own, and calls
// line_write and line_poll_fd while the main thread reads, asks and changes
// modem lines. A termios device's write is a plain system call on a
// descriptor of its own; a network line's is not (the codec, the pending
// protocol bytes, the connection's state), so every call into the network
// back-end holds net_lock.
//
// Lock order: the model's tx_lock (held around line_write), then net_lock.
// net_lock is a plain mutex and never taken twice by one thread: no
// network back-end call leads back into the kit (what it shows goes to the
// console only), and an always-on check says so.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "kits/support/check.h"

#include "kits/serial/line_tty.h"
#include "kits/serial/net_line.h"
#include "kits/serial/port_model.h"
#include "kits/serial/serial_kit.h"

namespace {

enum class LineKind : uint8_t { none, tty, net };

LineKind kind = LineKind::none;

std::mutex net_lock;
// The thread holding net_lock, for the check against re-entry.
std::atomic<std::thread::id> net_owner{};

class NetHold {
 public:
  NetHold() {
    SR_CHECK(net_owner.load(std::memory_order_relaxed) != std::this_thread::get_id());
    net_lock.lock();
    net_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  ~NetHold() {
    net_owner.store(std::thread::id{}, std::memory_order_relaxed);
    net_lock.unlock();
  }
  NetHold(const NetHold&) = delete;
  NetHold& operator=(const NetHold&) = delete;
};

// The port model's writer: asleep on `wake_fd` until a byte wakes it, then
// looking at the ring as port_writer_look asks.
struct WriterThread {
  std::thread thread;
  int wake_fd = -1;  // eventfd: a byte was queued, or stop
  std::atomic<bool> stop{false};
};

WriterThread writer;

// Sleeps until woken (timeout_ns < 0), or for at most timeout_ns, or, with
// `line_fd`, until the line takes bytes; then clears the wake-ups.
void writer_wait(int line_fd, short line_events, int64_t timeout_ns) {
  std::array<pollfd, 2> fds{};
  fds[0] = {writer.wake_fd, POLLIN, 0};
  nfds_t n = 1;
  if (line_fd >= 0) fds[n++] = {line_fd, line_events, 0};
  const timespec limit{static_cast<time_t>(timeout_ns / 1'000'000'000), static_cast<long>(timeout_ns % 1'000'000'000)};
  ppoll(fds.data(), n, timeout_ns < 0 ? nullptr : &limit, nullptr);
  if (fds[0].revents & POLLIN) {
    uint64_t scratch = 0;
    [[maybe_unused]] const ssize_t r = read(writer.wake_fd, &scratch, sizeof scratch);
  }
}

// Runs until stopped; each turn of the inner loop is one look.
void writer_main() {
  while (!writer.stop.load()) {
    writer_wait(-1, 0, -1);
    WriterNext next = WriterNext::look;
    while (!writer.stop.load() && next != WriterNext::sleep) {
      if (next == WriterNext::look) {
        writer_wait(-1, 0, kTxLookNs);
      } else {
        // A full line: until it takes bytes again (bounded, for a far end
        // that never reads).
        short events = 0;
        const int fd = line_poll_fd(false, true, &events);
        writer_wait(fd, static_cast<short>(events & POLLOUT), int64_t{kTxFullWaitMs} * 1'000'000);
      }
      if (writer.stop.load()) break;
      next = port_writer_look();
    }
  }
}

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
    case LineKind::net: { const NetHold hold; net_close(); } break;
    case LineKind::none: break;
  }
  kind = LineKind::none;
}

void line_restore() {
  switch (kind) {
    case LineKind::tty: tty_restore(); break;
    case LineKind::net: { const NetHold hold; net_set_flow(false); } break;
    case LineKind::none: break;
  }
}

int16_t line_set_dtr(bool on) {
  switch (kind) {
    case LineKind::tty: return tty_set_dtr(on);
    case LineKind::net: { const NetHold hold; return net_set_dtr(on); }
    case LineKind::none: break;
  }
  return kPortNotOpen;
}

int16_t line_set_rts(bool on) {
  switch (kind) {
    case LineKind::tty: return tty_set_rts(on);
    case LineKind::net: { const NetHold hold; return net_set_rts(on); }
    case LineKind::none: break;
  }
  return kPortNotOpen;
}

int16_t line_set_flow(bool on) {
  switch (kind) {
    case LineKind::tty: return tty_set_flow(on);
    case LineKind::net: {
      const NetHold hold;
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
    case LineKind::net: { const NetHold hold; net_purge(which); } break;
    case LineKind::none: break;
  }
}

long line_read(uint8_t* out, std::size_t room) {
  switch (kind) {
    case LineKind::tty: return tty_read(out, room);
    case LineKind::net: { const NetHold hold; return net_read(out, room); }
    case LineKind::none: break;
  }
  return -1;
}

long line_write(const uint8_t* data, std::size_t n) {
  switch (kind) {
    case LineKind::tty: return tty_write(data, n);
    case LineKind::net: { const NetHold hold; return net_write(data, n); }
    case LineKind::none: break;
  }
  return -1;
}

long line_output_queued() {
  switch (kind) {
    case LineKind::tty: return tty_output_queued();
    case LineKind::net: { const NetHold hold; return net_output_queued(); }
    case LineKind::none: break;
  }
  return 0;
}

bool line_refuses_tx() { return false; }

bool line_status(LineStatus& s) {
  switch (kind) {
    case LineKind::tty: return tty_status(s);
    case LineKind::net: {
      const NetHold hold;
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
    case LineKind::net: { const NetHold hold; return net_poll_fd(want_write, events); }
    case LineKind::none: break;
  }
  *events = 0;
  return -1;
}

void line_poll_result(short revents) {
  if (kind == LineKind::tty) tty_poll_result(revents);
  if (kind == LineKind::net) {
    NetHold hold;
    net_poll_result(revents);
  }
}

void line_emergency_restore() {
  if (kind == LineKind::tty) tty_emergency_restore();
}

bool line_writer_start() {
  writer.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (writer.wake_fd < 0) {
    std::fprintf(stderr, "%s: serial port: cannot start its writer: %s\n",
                 program_invocation_short_name, std::strerror(errno));
    return false;
  }
  writer.stop.store(false);
  // Signals are the program's: the thread starts with all of them blocked,
  // so that each reaches the main thread and wakes its sleep.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  writer.thread = std::thread(writer_main);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_setname_np(writer.thread.native_handle(), "serial-writer");  // as ps and gdb show it
  return true;
}

void line_writer_wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t r = write(writer.wake_fd, &one, sizeof one);
}

void line_writer_stop() {
  if (!writer.thread.joinable()) return;
  writer.stop.store(true);
  line_writer_wake();
  writer.thread.join();
  close(writer.wake_fd);
  writer.wake_fd = -1;
}
