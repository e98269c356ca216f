// The printer port on Linux: the device named by the port, a buffer of our
// own in front of it, and the BIOS status bits from what the device says.
#include <fcntl.h>
#include <linux/lp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kits/support/check.h"
#include "kits/console/kit_wait.h"
#include "kits/printer/printer_port.h"

// Bytes handed to the printer count as progress for the console kit's idle
// rule, so that a print polling the keyboard between rows is not put to
// sleep until the end of a tick every 64 rows. Weak: with the simulated
// console kit, which keeps its own virtual time, there is nobody to tell.
#pragma weak kit_note_progress

namespace {

constexpr uint16_t kPorts = 3;
constexpr std::size_t kBufferSize = 4096;

struct PrinterPort {
  int fd = -1;
  bool is_device = false;     // a character device: ask it for its status
  bool open_failed = false;   // no device behind the name until closed
  bool write_failed = false;  // some byte never reached the device
  std::size_t queued = 0;
  std::array<uint8_t, kBufferSize> buffer{};
};

std::array<PrinterPort, kPorts> ports;
bool exit_hook_set = false;

void flush_all_at_exit() {
  for (uint16_t p = 0; p < kPorts; ++p) printer_close(p);
}

// Opens the device of port p: LPT<p+1> here when the name exists (even as a
// dangling link, which then fails to open rather than falling through to a
// real printer), else /dev/lp<p>. Never creates a file. Non-blocking only for
// the open itself, so a FIFO without a reader fails at once instead of
// hanging; writes then block at the device's pace. Returns 0 or -1.
int open_device(uint16_t p) {
  PrinterPort& port = ports[p];
  char name[16];
  std::snprintf(name, sizeof name, "LPT%u", static_cast<unsigned>(p + 1));
  struct stat st {};
  const char* path = name;
  char device[16];
  if (lstat(name, &st) != 0) {
    std::snprintf(device, sizeof device, "/dev/lp%u", static_cast<unsigned>(p));
    path = device;
  }
  const int fd = open(path, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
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
  port.fd = fd;
  port.is_device = S_ISCHR(st.st_mode);
  port.open_failed = false;
  if (!exit_hook_set) {
    exit_hook_set = std::atexit(flush_all_at_exit) == 0;
  }
  return 0;
}

// Writes all of [data, data + size) to fd. A reader of a FIFO that has gone
// away gives EPIPE here instead of ending the program: SIGPIPE is held back
// around the write and a pending one taken away. Returns 0 or -1.
int write_all(int fd, const uint8_t* data, std::size_t size) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  int result = 0;
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      poll(&pfd, 1, 1000);
      continue;
    }
    if (n < 0 && errno == EPIPE) {
      const timespec zero{0, 0};
      sigtimedwait(&pipe_only, nullptr, &zero);
    }
    result = -1;
    break;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

void flush_port(PrinterPort& port) {
  if (port.queued == 0) return;
  if (port.fd < 0 || port.write_failed || write_all(port.fd, port.buffer.data(), port.queued) != 0) {
    port.write_failed = true;
  }
  port.queued = 0;
}

// The BIOS bits from a Linux printer's status register, where the error
// line is active low (LP_PERRORP set means no error).
uint8_t bios_status_of(int raw) {
  uint8_t status = static_cast<uint8_t>(raw & (LP_PBUSY | LP_POUTPA | LP_PSELECD));
  if ((raw & LP_PERRORP) == 0) status |= printer::kIoError;
  return status;
}

}  // namespace

uint8_t printer_status(uint16_t port_number) {
  if (port_number >= kPorts) return printer::kTimeOut;
  PrinterPort& port = ports[port_number];
  if (port.fd < 0 && open_device(port_number) != 0) return printer::kTimeOut;
  if (port.write_failed) return printer::kIoError;
  if (!port.is_device) return printer::kReady;
  int raw = 0;
  if (ioctl(port.fd, LPGETSTATUS, &raw) != 0) {
    // Not a printer (a terminal, /dev/null): nothing to ask, always ready.
    return (errno == ENOTTY || errno == EINVAL) ? printer::kReady : printer::kIoError;
  }
  return bios_status_of(raw);
}

uint8_t printer_putc(uint16_t port_number, uint8_t byte) {
  if (port_number >= kPorts) return printer::kTimeOut;
  PrinterPort& port = ports[port_number];
  if (port.fd < 0) {
    if (port.open_failed || open_device(port_number) != 0) {
      port.write_failed = true;
      return printer::kTimeOut;
    }
  }
  if (kit_note_progress != nullptr) kit_note_progress();
  SR_CHECK(port.queued < port.buffer.size());
  port.buffer[port.queued++] = byte;
  if (port.queued == port.buffer.size()) flush_port(port);
  return port.write_failed ? printer::kIoError : printer::kReady;
}

void printer_reset() {
  for (PrinterPort& port : ports) {
    if (port.fd >= 0) close(port.fd);
    port.fd = -1;
    port.is_device = false;
    port.open_failed = false;
    port.write_failed = false;
    port.queued = 0;
  }
}

int16_t printer_close(uint16_t port_number) {
  if (port_number >= kPorts) return 0;
  PrinterPort& port = ports[port_number];
  flush_port(port);
  if (port.fd >= 0 && close(port.fd) != 0 && errno != EINTR) port.write_failed = true;
  const int16_t result = port.write_failed ? -1 : 0;
  port.fd = -1;
  port.is_device = false;
  port.open_failed = false;
  port.write_failed = false;
  port.queued = 0;
  return result;
}
