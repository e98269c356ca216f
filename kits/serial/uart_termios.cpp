// The serial kit's UART driver on Linux: a tty device in raw mode with the
// receive and transmit rings in the process.
//
// The interrupt handler's work (bytes device -> receive ring, transmit ring
// -> device) is done without blocking at the start of every operation and
// during every sleep of the console kit (kit_wait.h), which also puts a
// polling caller to sleep in poll() on the device. Bytes the receive ring
// cannot take stay in the driver. One port is open at a time.
//
// Settings go through termios2 (struct termios2, TCGETS2/TCSETS2), so that
// any rate the driver takes can be set, standard or not; <termios.h> is
// therefore not used in this file.
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "kits/console/kit_wait.h"
#include "kits/serial/line_trace.h"
#include "sessionrun/link/serial_kit.h"

namespace {

constexpr int16_t kLastPort = 34;
constexpr int32_t kMinBaud = 10;
constexpr int32_t kMaxBaud = 115200;
// How far the rate the driver settles on may lie from the one asked for.
constexpr int32_t kBaudTolerancePercent = 2;
constexpr int64_t kCloseDrainNs = 2'000'000'000;
// The device is read again only after these pauses, so that a stream
// arrives in a few large reads instead of one system call per byte: while
// the receive ring holds bytes the program has something to take; while it
// is empty the pause is too short to notice. A wait that poll() ends reads
// at once.
constexpr int64_t kReadAgainNs = 1'000'000;
constexpr int64_t kReadAgainEmptyNs = 100'000;


// --- the device: each call behind a plain function --------------------------------

// Owns a file descriptor; closes it when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  ~OwnedFd() { reset(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Reads the device's settings into `t`. Returns 0, or -errno.
int line_get(int fd, termios2& t) { return ioctl(fd, TCGETS2, &t) == 0 ? 0 : -errno; }

// Applies `t` at once (queued output is not waited for). Returns 0, or -errno.
int line_set(int fd, const termios2& t) { return ioctl(fd, TCSETS2, &t) == 0 ? 0 : -errno; }

struct SpeedCode {
  int32_t baud;
  tcflag_t code;
};
constexpr std::array<SpeedCode, 17> kSpeedCodes = {{
    {50, B50},     {75, B75},     {110, B110},     {134, B134},     {150, B150},     {200, B200},
    {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
}};

// Puts `baud` into `t`, for both directions: the standard code when there
// is one, otherwise BOTHER with the rate itself.
void line_encode_speed(termios2& t, int32_t baud) {
  tcflag_t code = BOTHER;
  for (const SpeedCode& s : kSpeedCodes) {
    if (s.baud == baud) code = s.code;
  }
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= code | (code << IBSHIFT);
  t.c_ispeed = static_cast<speed_t>(baud);
  t.c_ospeed = static_cast<speed_t>(baud);
}

// The output rate `t` holds; 0 when unknown.
int32_t line_decode_speed(const termios2& t) {
  const tcflag_t code = t.c_cflag & CBAUD;
  if (code == BOTHER) return static_cast<int32_t>(t.c_ospeed);
  for (const SpeedCode& s : kSpeedCodes) {
    if (s.code == code) return s.baud;
  }
  return 0;
}

// Raw input and output, the given character format, receiver on, carrier
// ignored for I/O, no flow control.
void line_make_raw(termios2& t, int16_t parity, int16_t stop_bits, int16_t data_bits) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                      IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  static constexpr tcflag_t kSizes[4] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[data_bits - 5] | CREAD | CLOCAL;
  if (stop_bits == 2) t.c_cflag |= CSTOPB;
  if (parity == 1) t.c_cflag |= PARENB | PARODD;
  if (parity == 2) t.c_cflag |= PARENB;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

// The modem lines (TIOCM_*). Returns 0, or -errno (a pseudo-terminal has none).
int line_modem_get(int fd, int& bits) { return ioctl(fd, TIOCMGET, &bits) == 0 ? 0 : -errno; }

// Raises (`on`) or drops the given modem lines. Returns 0, or -errno.
int line_modem_change(int fd, int bits, bool on) {
  return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : -errno;
}

// Discards what the driver holds: TCIFLUSH, TCOFLUSH or TCIOFLUSH.
int line_discard(int fd, int queue) { return ioctl(fd, TCFLSH, queue) == 0 ? 0 : -errno; }

// Bytes the driver still has to send; 0 when it cannot tell.
int line_output_queue(int fd) {
  int n = 0;
  return (ioctl(fd, TIOCOUTQ, &n) == 0 && n > 0) ? n : 0;
}

// --- the port record ----------------------------------------------------------------

template <std::size_t N>
struct Ring {
  std::array<uint8_t, N> bytes{};
  std::size_t head = 0;
  std::size_t count = 0;

  bool empty() const { return count == 0; }
  bool full() const { return count == N; }
  void clear() { head = count = 0; }
  // The free stretch after the last byte, for a read straight into the ring.
  std::span<uint8_t> free_run() {
    const std::size_t tail = (head + count) % N;
    return {bytes.data() + tail, std::min(N - count, N - tail)};
  }
  // The stretch of bytes from the front, for a write straight out of it.
  std::span<const uint8_t> used_run() const {
    return {bytes.data() + head, std::min(count, N - head)};
  }
  void added(std::size_t n) { count += n; }
  void removed(std::size_t n) {
    head = (head + n) % N;
    count -= n;
  }
  void push(uint8_t b) {
    bytes[(head + count) % N] = b;
    ++count;
  }
  uint8_t pop() {
    const uint8_t b = bytes[head];
    removed(1);
    return b;
  }
};

struct UartPort {
  bool open = false;
  int16_t number = -1;
  OwnedFd fd;
  termios2 saved{};
  bool modem_lines = false;  // false on a pseudo-terminal
  int saved_modem = 0;
  bool flow = false;
  bool hangup_seen = false;  // poll reported POLLHUP/POLLERR
  bool gone = false;         // the device went away: carrier lost for good
  Ring<kRxRingSize> rx;
  Ring<kTxRingSize> tx;
  int64_t last_read_ns = INT64_MIN / 2;  // when the device was last read
};

UartPort uart;

void refuse(const char* device, const char* reason) {
  std::fprintf(stderr, "%s: serial port %s: %s\n", program_invocation_short_name, device, reason);
}

// The device went away: stop touching it. What waits to be sent can never
// leave, so it is dropped, and callers waiting for an empty transmitter
// are not held forever.
void mark_gone() {
  uart.gone = true;
  uart.tx.clear();
}

// Whether the device reports a hang-up or an error. A read of 0 bytes means
// that only then: with VMIN 0 it is also what no byte waiting looks like.
bool hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The interrupt handler's work. True when a byte moved.
bool pump() {
  if (!uart.open || uart.gone) return false;
  const int fd = uart.fd.get();
  bool moved = false;
  bool received = false;
  const int64_t now = kit_now_ns();
  const bool read_now =
      now - uart.last_read_ns >= (uart.rx.empty() ? kReadAgainEmptyNs : kReadAgainNs);
  if (read_now) uart.last_read_ns = now;
  while (read_now && !uart.rx.full()) {
    const std::span<uint8_t> run = uart.rx.free_run();
    const ssize_t n = read(fd, run.data(), run.size());
    if (n > 0) {
      line_trace_rx(run.first(static_cast<std::size_t>(n)));
      uart.rx.added(static_cast<std::size_t>(n));
      moved = received = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Hung up with nothing left to read.
      if (uart.hangup_seen) mark_gone();
      break;
    }
    if (n == 0 && !hung_up(fd)) break;  // VMIN 0 (restored settings): nothing waits
    mark_gone();  // end of file, EIO: the far end or the device is gone
    return moved;
  }
  if (received) uart.hangup_seen = false;
  while (!uart.tx.empty() && !uart.gone) {
    const std::span<const uint8_t> run = uart.tx.used_run();
    const ssize_t n = write(fd, run.data(), run.size());
    if (n > 0) {
      line_trace_tx(run.first(static_cast<std::size_t>(n)));
      uart.tx.removed(static_cast<std::size_t>(n));
      moved = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    mark_gone();
  }
  return moved;
}

int poll_fd(short* events) {
  if (!uart.open || uart.gone) return -1;
  short e = 0;
  if (!uart.rx.full()) e |= POLLIN;
  if (!uart.tx.empty()) e |= POLLOUT;
  *events = e;
  return e != 0 ? uart.fd.get() : -1;
}

void poll_result(short revents) {
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) uart.hangup_seen = true;
  // Input or a hang-up woke the wait: read at once, so that the next poll
  // does not return at once again.
  if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) uart.last_read_ns = INT64_MIN / 2;
}

void emergency_restore() {
  if (!uart.open) return;
  ioctl(uart.fd.get(), TCSETS2, &uart.saved);
  ioctl(uart.fd.get(), TIOCNXCL);
}

constexpr PortWaitHook kHook = {pump, poll_fd, poll_result, emergency_restore};

// -2 for a number no port can have, -6 for a port not open, else 0.
int16_t check_port(int16_t port) {
  if (port < 0 || port > kLastPort) return kPortBadNumber;
  if (!uart.open || uart.number != port) return kPortNotOpen;
  return 0;
}

// Current modem lines; false when the device has none or is gone.
bool modem_bits(int& bits) {
  return uart.modem_lines && !uart.gone && line_modem_get(uart.fd.get(), bits) == 0;
}

bool cts_raised() {
  if (uart.gone) return false;
  int bits = 0;
  if (!uart.modem_lines) return true;
  return modem_bits(bits) && (bits & TIOCM_CTS) != 0;
}

bool held_by_cts() { return uart.flow && !cts_raised(); }

void restore_saved() {
  const int fd = uart.fd.get();
  line_set(fd, uart.saved);
  if (uart.modem_lines) {
    const int lines = TIOCM_DTR | TIOCM_RTS;
    line_modem_change(fd, uart.saved_modem & lines, true);
    line_modem_change(fd, ~uart.saved_modem & lines, false);
  }
  uart.flow = (uart.saved.c_cflag & CRTSCTS) != 0;
}

// Builds the device name of a port: COM<n+1> here when that name exists,
// else /dev/ttyS<n>.
void device_name(int16_t port, char (&name)[32]) {
  std::snprintf(name, sizeof name, "COM%d", port + 1);
  struct stat st {};
  if (lstat(name, &st) != 0) std::snprintf(name, sizeof name, "/dev/ttyS%d", port);
}

}  // namespace

int16_t port_define(int16_t port, uint16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t,
                    int16_t, int16_t, int16_t) {
  return (port < 0 || port > kLastPort) ? kPortBadNumber : 0;
}

int16_t port_open(int16_t port, int16_t mode, uint16_t, uint16_t, int32_t baud, int16_t parity,
                  int16_t stop_bits, int16_t data_bits, int16_t dtr, int16_t rts) {
  if (port < 0 || port > kLastPort) return kPortBadNumber;
  if (baud < kMinBaud || baud > kMaxBaud || parity < 0 || parity > 2 || stop_bits < 1 ||
      stop_bits > 2 || data_bits < 5 || data_bits > 8 || mode < 1 || mode > 3) {
    return kPortBadArgument;
  }
  char name[32];
  device_name(port, name);
  if (uart.open) {
    refuse(name, "already open");
    return kPortCannotOpen;
  }

  OwnedFd fd;
  fd.reset(open(name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    refuse(name, errno == EBUSY ? "in use by another program" : std::strerror(errno));
    return kPortCannotOpen;
  }
  if (fd.get() <= STDERR_FILENO) {
    // A closed standard stream must not become the line: screen output
    // would go to the modem.
    fd.reset(fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (fd.get() < 0) {
      refuse(name, std::strerror(errno));
      return kPortCannotOpen;
    }
  }
  if (!isatty(fd.get())) {
    refuse(name, "not a terminal device");
    return kPortCannotOpen;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    refuse(name, errno == EWOULDBLOCK ? "in use by another program" : std::strerror(errno));
    return kPortCannotOpen;
  }
  if (ioctl(fd.get(), TIOCEXCL) != 0) {
    refuse(name, std::strerror(errno));
    return kPortCannotOpen;
  }
  termios2 saved{};
  if (const int e = line_get(fd.get(), saved); e != 0) {
    ioctl(fd.get(), TIOCNXCL);
    refuse(name, std::strerror(-e));
    return kPortCannotOpen;
  }

  termios2 raw = saved;
  line_make_raw(raw, parity, stop_bits, data_bits);
  line_encode_speed(raw, baud);
  termios2 got{};
  const bool set = line_set(fd.get(), raw) == 0 && line_get(fd.get(), got) == 0;
  const int32_t actual = set ? line_decode_speed(got) : 0;
  const int64_t off = int64_t{actual} - baud;
  if (!set || (off < 0 ? -off : off) * 100 > int64_t{baud} * kBaudTolerancePercent) {
    line_set(fd.get(), saved);
    ioctl(fd.get(), TIOCNXCL);
    char reason[64];
    std::snprintf(reason, sizeof reason, "speed %ld not supported", static_cast<long>(baud));
    refuse(name, reason);
    return kPortBadArgument;
  }

  uart.number = port;
  uart.saved = saved;
  uart.saved_modem = 0;
  uart.modem_lines = line_modem_get(fd.get(), uart.saved_modem) == 0;
  if (uart.modem_lines) {
    line_modem_change(fd.get(), TIOCM_DTR, dtr != 0);
    line_modem_change(fd.get(), TIOCM_RTS, rts != 0);
  }
  line_trace_modem("DTR", dtr);
  line_trace_modem("RTS", rts);
  uart.fd.reset(fd.release());
  uart.flow = false;
  uart.hangup_seen = false;
  uart.gone = false;
  uart.rx.clear();
  uart.tx.clear();
  uart.last_read_ns = INT64_MIN / 2;
  uart.open = true;
  kit_set_port_hook(&kHook);
  return 0;
}

int16_t port_enable(int16_t port, int16_t) {
  if (const int16_t e = check_port(port)) return e;
  kit_pump();
  return 0;
}

int16_t port_close(int16_t port) {
  if (const int16_t e = check_port(port)) return e;
  // Let what is queued leave, for at most two seconds.
  const int64_t until = kit_now_ns() + kCloseDrainNs;
  for (;;) {
    kit_pump();
    if (uart.gone || (uart.tx.empty() && line_output_queue(uart.fd.get()) == 0)) break;
    const int64_t left = until - kit_now_ns();
    if (left <= 0) break;
    kit_sleep(left);
  }
  restore_saved();
  ioctl(uart.fd.get(), TIOCNXCL);
  flock(uart.fd.get(), LOCK_UN);
  kit_set_port_hook(nullptr);
  uart.open = false;
  uart.number = -1;
  uart.fd.reset();
  uart.rx.clear();
  uart.tx.clear();
  return 0;
}

int16_t port_restore(int16_t port) {
  if (const int16_t e = check_port(port)) return e;
  kit_pump();
  if (!uart.gone) restore_saved();
  return 0;
}

int16_t port_set_dtr(int16_t port, int16_t level) {
  if (const int16_t e = check_port(port)) return e;
  kit_step();
  if (uart.modem_lines && !uart.gone) line_modem_change(uart.fd.get(), TIOCM_DTR, level != 0);
  line_trace_modem("DTR", level);
  return 0;
}

int16_t port_set_rts(int16_t port, int16_t level) {
  if (const int16_t e = check_port(port)) return e;
  kit_step();
  if (uart.modem_lines && !uart.gone) line_modem_change(uart.fd.get(), TIOCM_RTS, level != 0);
  line_trace_modem("RTS", level);
  return 0;
}

int16_t port_flush(int16_t port, int16_t which) {
  if (const int16_t e = check_port(port)) return e;
  if (which < 0 || which > 3) return kPortBadArgument;
  kit_pump();
  const int fd = uart.fd.get();
  if (which & 1) {
    uart.rx.clear();
    if (!uart.gone) line_discard(fd, TCIFLUSH);
  }
  if (which & 2) {
    uart.tx.clear();
    if (!uart.gone) line_discard(fd, TCOFLUSH);
  }
  return 0;
}

int16_t port_set_flow(int16_t port, int16_t, int16_t, int16_t rts_flow, int16_t cts_flow) {
  if (const int16_t e = check_port(port)) return e;
  kit_pump();
  const bool on = rts_flow != 0 || cts_flow != 0;
  if (!uart.gone) {
    termios2 t{};
    if (line_get(uart.fd.get(), t) != 0) return kPortBadArgument;
    if (on) {
      t.c_cflag |= CRTSCTS;
    } else {
      t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    }
    if (line_set(uart.fd.get(), t) != 0) return kPortBadArgument;
  }
  uart.flow = on;
  return 0;
}

int16_t port_flow_signal(int16_t port, int16_t) {
  if (const int16_t e = check_port(port)) return e;
  kit_step();
  return 0;
}

int16_t port_query(int16_t port, int16_t selector) {
  if (const int16_t e = check_port(port)) return e;
  kit_step();
  switch (selector) {
    case kQueryRxEmpty: return uart.rx.empty() ? 1 : 0;
    case kQueryTxEmpty:
      return (uart.gone || (uart.tx.empty() && line_output_queue(uart.fd.get()) == 0)) ? 1 : 0;
    case kQueryTxEnabled: return held_by_cts() ? 0 : 1;
    case kQueryXoffHeld: return 0;  // software flow control is never on
    case kQueryCtsHeld: return held_by_cts() ? 1 : 0;
    default: return kPortBadArgument;
  }
}

int16_t port_line_status(int16_t port, int16_t reg, int16_t what) {
  if (check_port(port) != 0) return 0;
  kit_step();
  if (reg != 0 || what < 0 || what > 7) return kPortBadArgument;
  // The modem status register's upper half: CTS, DSR, RI, DCD.
  int bits = 0;
  int msr = 0;
  if (uart.modem_lines) {
    if (modem_bits(bits)) {
      if (bits & TIOCM_CTS) msr |= 0x10;
      if (bits & TIOCM_DSR) msr |= 0x20;
      if (bits & TIOCM_RI) msr |= 0x40;
      if (bits & TIOCM_CD) msr |= 0x80;
    }
  } else if (!uart.gone) {
    msr = 0x10 | 0x20 | 0x80;
  }
  line_trace_modem("DCD", msr & 0x80);
  return (msr >> what) & 1;
}

int16_t port_getc(int16_t port) {
  if (const int16_t e = check_port(port)) return e;
  kit_step();
  if (uart.rx.empty()) return kPortNoByte;
  const uint8_t b = uart.rx.pop();
  kit_note_progress();
  return b;
}

int16_t port_getc_wait(int16_t port, int16_t ticks) {
  if (const int16_t e = check_port(port)) return e;
  const int64_t until = kit_tick() + (ticks > 0 ? ticks : 0);
  for (;;) {
    kit_pump();
    if (!uart.rx.empty()) {
      kit_note_progress();
      return uart.rx.pop();
    }
    if (kit_tick() >= until) return kPortNoByte;
    kit_sleep(-1);
  }
}

int16_t port_putc(int16_t port, int16_t byte) {
  if (const int16_t e = check_port(port)) return e;
  kit_step();
  if (uart.gone) {
    kit_note_progress();
    return 0;  // nowhere to go: taken and dropped, as a dead line would
  }
  if (uart.tx.full()) return kPortTxFull;
  uart.tx.push(static_cast<uint8_t>(byte));
  kit_note_progress();
  pump();
  return 0;
}

int16_t port_tx_free(int16_t port) {
  if (check_port(port) != 0) return 0;
  kit_step();
  const int used = static_cast<int>(uart.tx.count) + (uart.gone ? 0 : line_output_queue(uart.fd.get()));
  return static_cast<int16_t>(used >= kTxRingSize ? 0 : kTxRingSize - used);
}
