// SPDX-License-Identifier: MIT
// The Linux kit's lines: the device name chooses the back-end, and each
// line operation goes through the open one's table (line_backend.h).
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
// back-end holds net_lock once the line is open (the network table's
// wrappers below take it).
//
// Lock order: the model's tx_lock (held around line_write), then net_lock.
// net_lock is a plain mutex and never taken twice by one thread: no
// network back-end call leads back into the kit (what it shows goes to the
// screen and the line trace only), and an always-on check says so.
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

#include "kits/serial/line_backend.h"
#include "kits/serial/line_tty.h"
#include "kits/serial/net_line.h"
#include "kits/serial/port_model.h"
#include "kits/serial/serial_kit.h"

namespace {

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

// --- the network line: net_line.h's operations, each under net_lock ---------------

bool net_takes_link(const char* link) {
  NetUrl url;
  return net_parse_url(link, url);
}

// Not under net_lock: the writer starts only once the line is open.
int16_t net_open_link(const char* link, int32_t baud, int16_t parity, int16_t stop_bits,
                      int16_t data_bits, bool dtr, bool rts) {
  NetUrl url;
  if (!net_parse_url(link, url)) return kPortCannotOpen;
  return net_open(url, link, baud, parity, stop_bits, data_bits, dtr, rts);
}

void net_line_close() {
  const NetHold hold;
  net_close();
}

void net_line_restore() {
  const NetHold hold;
  net_set_flow(false);
}

int16_t net_line_set_dtr(bool on) {
  const NetHold hold;
  return net_set_dtr(on);
}

int16_t net_line_set_rts(bool on) {
  const NetHold hold;
  return net_set_rts(on);
}

int16_t net_line_set_flow(bool on) {
  const NetHold hold;
  return net_set_flow(on) == 0 ? 0 : kPortBadArgument;
}

void net_line_discard(int16_t which) {
  const NetHold hold;
  net_purge(which);
}

long net_line_read(uint8_t* out, std::size_t room) {
  const NetHold hold;
  return net_read(out, room);
}

long net_line_write(const uint8_t* data, std::size_t n) {
  const NetHold hold;
  return net_write(data, n);
}

long net_line_output_queued() {
  const NetHold hold;
  return net_output_queued();
}

bool net_line_status(LineStatus& s) {
  const NetHold hold;
  s.dcd = s.dsr = net_carrier();
  s.cts = net_cts();
  return true;
}

int net_line_poll_fd(bool, bool want_write, short* events) {
  const NetHold hold;
  return net_poll_fd(want_write, events);
}

void net_line_poll_result(short revents) {
  const NetHold hold;
  net_poll_result(revents);
}

// A socket has no settings of its own to put back.
void net_line_emergency_restore() {}

constexpr LineBackend kNetLine = {
    .takes_link = net_takes_link,
    .open = net_open_link,
    .close = net_line_close,
    .restore = net_line_restore,
    .set_dtr = net_line_set_dtr,
    .set_rts = net_line_set_rts,
    .set_flow = net_line_set_flow,
    .discard = net_line_discard,
    .read = net_line_read,
    .write = net_line_write,
    .output_queued = net_line_output_queued,
    .status = net_line_status,
    .poll_fd = net_line_poll_fd,
    .poll_result = net_line_poll_result,
    .emergency_restore = net_line_emergency_restore,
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
};

// The back-ends in the order they are offered a name: each that takes
// links before the one that takes every path.
constexpr std::array<const LineBackend*, 2> kBackends = {&kNetLine, &kTtyLine};

// The open line's table; kNoLine while none is open.
const LineBackend* line = &kNoLine;

// The port model's writer: asleep on `wake_fd` until a byte wakes it, then
// looking at the ring as port_writer_look asks.
struct WriterThread {
  pthread_t thread{};
  bool joinable = false;  // main thread: `thread` runs and is to be joined
  int wake_fd = -1;       // eventfd: a byte was queued, or stop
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
  const timespec limit{static_cast<time_t>(timeout_ns / 1'000'000'000),
                       static_cast<long>(timeout_ns % 1'000'000'000)};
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
  if (line != &kNoLine) {
    std::fprintf(stderr, "%s: serial port %s: already open\n", program_invocation_short_name, name);
    return kPortCannotOpen;
  }
  // The link's own text, not what it leads to: a URL is no path.
  char target[kLineLinkRoom];
  const ssize_t n = readlink(name, target, sizeof target - 1);
  const bool is_link = n > 0 && static_cast<std::size_t>(n) < sizeof target - 1;
  if (is_link) target[n] = 0;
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

namespace {

// Starts the writer's thread, asleep on `wake_fd`. False (and the reason on
// standard error) when no thread can be had.
bool writer_thread_start() {
  writer.stop.store(false);
  // Signals are the program's: the thread starts with all of them blocked,
  // so that each reaches the main thread and wakes its sleep.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t id{};
  const int e = pthread_create(
      &id, nullptr,
      [](void*) -> void* {
        writer_main();
        return nullptr;
      },
      nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (e != 0) {
    std::fprintf(stderr, "%s: serial port: cannot start its writer: %s\n",
                 program_invocation_short_name, std::strerror(e));
    return false;
  }
  pthread_setname_np(id, "serial-writer");  // as ps and gdb show it
  writer.thread = id;
  writer.joinable = true;
  return true;
}

// Ends the writer's thread and waits for it; the wake-up descriptor stays.
void writer_thread_end() {
  if (!writer.joinable) return;
  writer.stop.store(true);
  line_writer_wake();
  pthread_join(writer.thread, nullptr);
  writer.joinable = false;
  // The stop's own wake-up must not count as a byte for the next thread.
  uint64_t scratch = 0;
  [[maybe_unused]] const ssize_t r = read(writer.wake_fd, &scratch, sizeof scratch);
}

}  // namespace

bool line_writer_start() {
  writer.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (writer.wake_fd < 0) {
    std::fprintf(stderr, "%s: serial port: cannot start its writer: %s\n",
                 program_invocation_short_name, std::strerror(errno));
    return false;
  }
  if (writer_thread_start()) return true;
  close(writer.wake_fd);
  writer.wake_fd = -1;
  return false;
}

void line_writer_wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t r = write(writer.wake_fd, &one, sizeof one);
}

void line_writer_rest() { writer_thread_end(); }

bool line_writer_resume() { return writer.joinable || writer_thread_start(); }

void line_writer_stop() {
  writer_thread_end();
  if (writer.wake_fd >= 0) close(writer.wake_fd);
  writer.wake_fd = -1;
}
