// SPDX-License-Identifier: MIT
// The printer port on Linux: the device (or network printer) named by the
// port, a queue of our own in front of it, and the BIOS status bits from
// what the device says.
#include <fcntl.h>
#include <linux/lp.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "kits/console/kit_wait.h"
#include "kits/printer/network_printer.h"
#include "kits/printer/printer_port.h"
#include "kits/support/check.h"

// Bytes handed to the printer count as progress for the console kit's idle
// rule, so that a print polling the keyboard between rows is not put to
// sleep until the end of a tick every 64 rows. Weak: a program without a
// console kit has nobody to tell.
#pragma weak kit_note_progress

std::array<printer::PortQueue, printer::kPorts> printer::queues;

namespace {

using printer::kPorts;
using printer::queues;

// A stored byte costs one store; every this many bytes the long way runs,
// which tells the console kit that the print goes on. A row of the smallest
// image is at least 7 bytes, so 64 polls of the keyboard (the idle rule's
// count) always see some.
constexpr uint32_t kProgressEvery = 256;

enum class Target : uint8_t { other, device, fifo, network };

struct PrinterPort {
  int fd = -1;
  Target target = Target::other;
  bool open_failed = false;   // no device behind the name until closed
  bool write_failed = false;  // some byte never reached the device
  bool timed_out = false;     // the network printer stopped taking bytes
  bool pipe_held = false;     // SIGPIPE held back while a FIFO is open
  bool pipe_broken = false;   // a write met EPIPE: a SIGPIPE may wait
  bool pipe_was_blocked = false;
};

std::array<PrinterPort, kPorts> ports;
// Why a network printer could not be had; outlives the port's state.
std::array<std::array<char, 320>, kPorts> troubles{};
bool exit_hook_set = false;

void flush_all_at_exit() {
  for (uint16_t p = 0; p < kPorts; ++p) printer_close(p);
}

// What a byte reports now.
uint8_t byte_status(const PrinterPort& port) {
  if (port.timed_out) return printer::kTimeOut;
  return port.write_failed ? printer::kIoError : printer::kReady;
}

// A reader of a FIFO that goes away gives EPIPE instead of ending the
// program: SIGPIPE is held back while the FIFO is open (not around every
// write), and one that came is taken away before it is let through again.
void hold_sigpipe(PrinterPort& port) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) != 0) return;
  port.pipe_held = true;
  port.pipe_was_blocked = sigismember(&previous, SIGPIPE) == 1;
}

void release_sigpipe(PrinterPort& port) {
  if (!port.pipe_held) return;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (port.pipe_broken) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_only, nullptr, &zero);
  }
  if (!port.pipe_was_blocked) pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  port.pipe_held = false;
  port.pipe_broken = false;
}

// Port p's network printer when LPT<p+1> is a link to a socket:// address.
// Returns 0 (connected or not reachable: `fd` tells), 1 when the name is no
// such link.
int open_network(uint16_t p, const char* name, int& fd) {
  char target[512];
  const ssize_t n = readlink(name, target, sizeof target);
  if (n < 0) return 1;
  NetworkPrinterAddress address;
  const std::string_view text(target, static_cast<std::size_t>(n));
  const int16_t parsed = static_cast<std::size_t>(n) == sizeof target
                             ? int16_t{-1}
                             : network_printer_parse(text, address);
  if (parsed == 1) return 1;
  ports[p].target = Target::network;
  char* const why = troubles[p].data();
  const std::size_t room = troubles[p].size();
  if (parsed != 0) {
    std::snprintf(why, room, "not a printer address; the form is socket://HOST[:PORT]");
    fd = -1;
    return 0;
  }
  int error = 0;
  fd = network_printer_connect(address, printer::kTimeOutMs, error);
  if (fd >= 0) return 0;
  if (error < 0) {
    std::snprintf(why, room, "no such host %s (%s)", address.host, gai_strerror(error));
  } else if (error == ETIMEDOUT) {
    std::snprintf(why, room, "no answer within %d s", printer::kTimeOutMs / 1000);
  } else {
    std::snprintf(why, room, "cannot connect: %s", std::strerror(error));
  }
  return 0;
}

// Opens the device of port p: LPT<p+1> here when the name exists (even as a
// dangling link, which then fails to open rather than falling through to a
// real printer), else /dev/lp<p>. Never creates a file. Non-blocking only for
// the open itself, so a FIFO without a reader fails at once instead of
// hanging; writes then block at the device's pace. Returns 0 or -1.
int open_device(uint16_t p) {
  PrinterPort& port = ports[p];
  troubles[p][0] = 0;
  char name[16];
  std::snprintf(name, sizeof name, "LPT%u", static_cast<unsigned>(p + 1));
  struct stat st {};
  int fd = -1;
  if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode) && open_network(p, name, fd) == 0) {
    if (fd < 0) {
      port.open_failed = true;
      return -1;
    }
  } else {
    char device[16];
    const char* path = name;
    if (lstat(name, &st) != 0) {
      std::snprintf(device, sizeof device, "/dev/lp%u", static_cast<unsigned>(p));
      path = device;
    }
    fd = open(path, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      port.open_failed = true;
      return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 || fstat(fd, &st) != 0) {
      close(fd);
      port.open_failed = true;
      return -1;
    }
    port.target = S_ISCHR(st.st_mode)    ? Target::device
                  : S_ISFIFO(st.st_mode) ? Target::fifo
                                         : Target::other;
    if (port.target == Target::fifo) hold_sigpipe(port);
  }
  port.fd = fd;
  port.open_failed = false;
  queues[p].limit = kProgressEvery;
  queues[p].status = printer::kReady;
  if (!exit_hook_set) { exit_hook_set = std::atexit(flush_all_at_exit) == 0; }
  return 0;
}

// Writes all of `bytes` to a device, FIFO or file, waiting (up to a stall
// limit) while a non-blocking one is not ready: unlike kits/support's
// write_all, a printer that is slow to take bytes is not a failure.
// Returns 0 or -1.
int write_to_device(PrinterPort& port, std::span<const std::byte> bytes) {
  const std::byte* data = bytes.data();
  std::size_t size = bytes.size();
  for (int stalls = 0; size > 0;) {
    const ssize_t n = write(port.fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      stalls = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++stalls < 1'000'000) {
      pollfd pfd{port.fd, POLLOUT, 0};
      poll(&pfd, 1, 1000);
      continue;
    }
    if (n < 0 && errno == EPIPE) port.pipe_broken = true;
    return -1;
  }
  return 0;
}

void flush_port(uint16_t p) {
  PrinterPort& port = ports[p];
  printer::PortQueue& queue = queues[p];
  if (queue.queued > 0 && port.fd >= 0 && !port.write_failed) {
    const auto bytes = std::as_bytes(std::span(queue.bytes.data(), queue.queued));
    if (port.target == Target::network) {
      const int16_t sent = network_printer_send(port.fd, bytes, printer::kTimeOutMs);
      port.timed_out = sent == kNetTimedOut;
      port.write_failed = sent != kNetSent;
    } else {
      port.write_failed = write_to_device(port, bytes) != 0;
    }
  } else if (queue.queued > 0) {
    port.write_failed = true;
  }
  queue.queued = 0;
  queue.status = byte_status(port);
}

// The BIOS bits from a Linux printer's status register, where the error
// line is active low (LP_PERRORP set means no error).
uint8_t bios_status_of(int raw) {
  uint8_t status = static_cast<uint8_t>(raw & (LP_PBUSY | LP_POUTPA | LP_PSELECD));
  if ((raw & LP_PERRORP) == 0) status |= printer::kIoError;
  return status;
}

void forget(uint16_t p) {
  PrinterPort& port = ports[p];
  release_sigpipe(port);
  port = PrinterPort{};
  queues[p].queued = 0;
  queues[p].limit = 0;
  queues[p].status = printer::kReady;
}

}  // namespace

uint8_t printer_status(uint16_t port_number) {
  if (port_number >= kPorts) return printer::kTimeOut;
  PrinterPort& port = ports[port_number];
  if (port.fd < 0 && open_device(port_number) != 0) return printer::kTimeOut;
  if (port.write_failed) return byte_status(port);
  if (port.target != Target::device) return printer::kReady;
  int raw = 0;
  if (ioctl(port.fd, LPGETSTATUS, &raw) != 0) {
    // Not a printer (a terminal, /dev/null): nothing to ask, always ready.
    return (errno == ENOTTY || errno == EINVAL) ? printer::kReady : printer::kIoError;
  }
  return bios_status_of(raw);
}

uint8_t printer::putc_slow(uint16_t port_number, uint8_t byte) {
  if (port_number >= kPorts) return printer::kTimeOut;
  PrinterPort& port = ports[port_number];
  PortQueue& queue = queues[port_number];
  if (port.fd < 0) {
    if (port.open_failed || open_device(port_number) != 0) {
      port.write_failed = true;
      return printer::kTimeOut;
    }
  }
  if (kit_note_progress != nullptr) kit_note_progress();
  SR_CHECK(queue.queued < queue.bytes.size());
  queue.bytes[queue.queued++] = static_cast<char8_t>(byte);
  if (queue.queued == queue.bytes.size()) flush_port(port_number);
  // The last place is always taken the long way, which writes the full
  // queue out at once.
  const uint32_t next = (queue.queued / kProgressEvery + 1) * kProgressEvery;
  const auto last = static_cast<uint32_t>(queue.bytes.size() - 1);
  queue.limit = next < last ? next : last;
  SR_CHECK(queue.limit < queue.bytes.size());
  return queue.status;
}

void printer_reset() {
  for (uint16_t p = 0; p < kPorts; ++p) {
    if (ports[p].fd >= 0) close(ports[p].fd);
    forget(p);
    troubles[p][0] = 0;
  }
}

const char* printer_trouble(uint16_t port_number) {
  return port_number < kPorts ? troubles[port_number].data() : "";
}

int16_t printer_close(uint16_t port_number) {
  if (port_number >= kPorts) return 0;
  PrinterPort& port = ports[port_number];
  flush_port(port_number);
  if (port.fd >= 0 && port.target == Target::network && !port.write_failed) {
    const int16_t finished = network_printer_finish(port.fd, printer::kTimeOutMs);
    port.timed_out = finished == kNetTimedOut;
    port.write_failed = finished != kNetSent;
  }
  if (port.fd >= 0 && close(port.fd) != 0 && errno != EINTR) port.write_failed = true;
  const int16_t result = port.timed_out ? kCloseTimedOut : port.write_failed ? -1 : 0;
  forget(port_number);
  return result;
}
