// SPDX-License-Identifier: MIT
// The termios back-end of the serial port: a tty device in raw mode. The
// rings, checks and holds are the port model's (port_model.cpp); this file
// opens, configures and releases the device and moves bytes and modem lines.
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
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kits/serial/line_trace.h"
#include "kits/serial/line_tty.h"
#include "kits/serial/link_url.h"
#include "kits/serial/serial_kit.h"
#include "kits/serial/uucp_lock.h"

namespace {

// How far the rate the driver settles on may lie from the one asked for.
constexpr int32_t kBaudTolerancePercent = 2;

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
int dev_get(int fd, termios2& t) { return ioctl(fd, TCGETS2, &t) == 0 ? 0 : -errno; }

// Applies `t` at once (queued output is not waited for). Returns 0, or -errno.
int dev_set(int fd, const termios2& t) { return ioctl(fd, TCSETS2, &t) == 0 ? 0 : -errno; }

struct SpeedCode {
  int32_t baud;
  tcflag_t code;
};
constexpr std::array<SpeedCode, 17> kSpeedCodes = {{
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
}};

// Puts `baud` into `t`, for both directions: the standard code when there
// is one, otherwise BOTHER with the rate itself.
void dev_encode_speed(termios2& t, int32_t baud) {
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
int32_t dev_decode_speed(const termios2& t) {
  const tcflag_t code = t.c_cflag & CBAUD;
  if (code == BOTHER) return static_cast<int32_t>(t.c_ospeed);
  for (const SpeedCode& s : kSpeedCodes) {
    if (s.code == code) return s.baud;
  }
  return 0;
}

// Raw input and output, the given character format, receiver on, carrier
// ignored for I/O, no flow control.
void dev_make_raw(termios2& t, int16_t parity, int16_t stop_bits, int16_t data_bits) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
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
int dev_modem_get(int fd, int& bits) { return ioctl(fd, TIOCMGET, &bits) == 0 ? 0 : -errno; }

// Raises (`on`) or drops the given modem lines. Returns 0, or -errno.
int dev_modem_change(int fd, int bits, bool on) {
  return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : -errno;
}

// Discards what the driver holds: TCIFLUSH, TCOFLUSH or TCIOFLUSH.
int dev_discard(int fd, int queue) { return ioctl(fd, TCFLSH, queue) == 0 ? 0 : -errno; }

// Bytes the driver still has to send; 0 when it cannot tell.
int dev_output_queue(int fd) {
  int n = 0;
  return (ioctl(fd, TIOCOUTQ, &n) == 0 && n > 0) ? n : 0;
}

// Whether some process holds a flock on the file `st` describes, as
// /proc/locks lists them ("1: FLOCK  ADVISORY  WRITE 123 00:05:3 0 EOF").
// True also when that cannot be told.
bool flock_held(const struct stat& st) {
  std::FILE* f = std::fopen("/proc/locks", "re");
  if (f == nullptr) return true;
  char text[256];
  bool held = false;
  for (int bound = 0; !held && bound < 100000 && std::fgets(text, sizeof text, f); ++bound) {
    char kind[16] = {};
    unsigned major = 0, minor = 0;
    uintmax_t inode = 0;
    if (std::sscanf(text, "%*d: %15s %*s %*s %*d %x:%x:%ju", kind, &major, &minor, &inode) == 4 &&
        std::strcmp(kind, "FLOCK") == 0 && major == major(st.st_dev) && minor == minor(st.st_dev) &&
        inode == st.st_ino) {
      held = true;
    }
  }
  std::fclose(f);
  return held;
}

// --- the open device --------------------------------------------------------------

struct TtyLine {
  OwnedFd fd;
  termios2 saved{};          // the device's own settings, for port_close
  termios2 active{};         // the settings of the open, for port_restore
  bool modem_lines = false;  // false on a pseudo-terminal
  int saved_modem = 0;
  bool hangup_seen = false;  // poll reported POLLHUP, POLLERR or POLLNVAL
  char name[32] = {};        // the name opened: COM<n> or /dev/ttyS<n-1>
};

TtyLine tty;

// The refusal names what was looked at: a COM link and where it leads, or
// the device taken because there was no COM link here.
void refuse(const char* device, const char* reason) {
  char why[160];
  char named[400];  // the device as the refusal names it
  char target[256];
  const ssize_t n = readlink(device, target, sizeof target - 1);
  unsigned number = 0;
  char rest = 0;
  if (n > 0) {
    target[n] = 0;
    NetUrl url;
    if (read_link_url(target, url, why) == LinkText::bad_url) reason = why;
    std::snprintf(named, sizeof named, "%s -> %s", device, target);
  } else if (std::sscanf(device, "/dev/ttyS%u%c", &number, &rest) == 1 && number < 64) {
    std::snprintf(named, sizeof named, "%s (no COM%u in the current directory)", device,
                  number + 1);
  } else {
    std::snprintf(named, sizeof named, "%s", device);
  }
  std::fprintf(stderr, "%s: serial port %s: %s\n", program_invocation_short_name, named, reason);
  line_trace_note_port_refused(named, reason);
}

// Whether the device reports a hang-up or an error. A read of 0 bytes means
// that only then: with VMIN 0 it is also what no byte waiting looks like.
bool hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void modem_lines_as_saved() {
  if (!tty.modem_lines) return;
  const int lines = TIOCM_DTR | TIOCM_RTS;
  dev_modem_change(tty.fd.get(), tty.saved_modem & lines, true);
  dev_modem_change(tty.fd.get(), ~tty.saved_modem & lines, false);
}

// The reason for a refused open: EBUSY is a terminal left exclusive. When
// nobody holds its lock, a session was most likely killed while another
// program (the far end's) kept the device open.
const char* busy_reason(const char* name) {
  struct stat st {};
  if (stat(name, &st) == 0 && !flock_held(st)) {
    return "in use by another program (left exclusive, but no program holds its lock: a session "
           "that was killed may have left it so; it clears when every program has closed it)";
  }
  return "in use by another program";
}

// The device's UUCP lock for the time of an open: let go again unless kept.
struct LockForOpen {
  bool kept = false;
  ~LockForOpen() {
    if (!kept) uucp_lock_release();
  }
};

}  // namespace

int16_t tty_open(const char* name, int32_t baud, int16_t parity, int16_t stop_bits,
                 int16_t data_bits, bool dtr, bool rts) {
  // Before the device is touched: a program that holds its lock is using it.
  // A lock already ours belongs to an open that is still going on.
  LockForOpen lock{uucp_lock_held()};
  char lock_path[512] = {};
  if (const pid_t holder = uucp_lock_take(name, lock_path, sizeof lock_path); holder != 0) {
    char reason[640];
    if (holder > 0) {
      std::snprintf(reason, sizeof reason, "in use by process %ld (its lock %s)",
                    static_cast<long>(holder), lock_path);
    } else {
      std::snprintf(reason, sizeof reason, "its lock %s cannot be read or made", lock_path);
    }
    refuse(name, reason);
    return kPortCannotOpen;
  }
  OwnedFd fd;
  fd.reset(open(name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    refuse(name, errno == EBUSY ? busy_reason(name) : std::strerror(errno));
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
  if (const int e = dev_get(fd.get(), saved); e != 0) {
    ioctl(fd.get(), TIOCNXCL);
    refuse(name, std::strerror(-e));
    return kPortCannotOpen;
  }

  termios2 raw = saved;
  dev_make_raw(raw, parity, stop_bits, data_bits);
  dev_encode_speed(raw, baud);
  termios2 got{};
  const bool set = dev_set(fd.get(), raw) == 0 && dev_get(fd.get(), got) == 0;
  const int32_t actual = set ? dev_decode_speed(got) : 0;
  const int64_t off = int64_t{actual} - baud;
  if (!set || (off < 0 ? -off : off) * 100 > int64_t{baud} * kBaudTolerancePercent) {
    dev_set(fd.get(), saved);
    ioctl(fd.get(), TIOCNXCL);
    char reason[64];
    std::snprintf(reason, sizeof reason, "speed %ld not supported", static_cast<long>(baud));
    refuse(name, reason);
    return kPortBadArgument;
  }

  tty.saved = saved;
  tty.active = got;
  tty.saved_modem = 0;
  tty.modem_lines = dev_modem_get(fd.get(), tty.saved_modem) == 0;
  if (tty.modem_lines) {
    dev_modem_change(fd.get(), TIOCM_DTR, dtr);
    dev_modem_change(fd.get(), TIOCM_RTS, rts);
  }
  tty.fd.reset(fd.release());
  std::snprintf(tty.name, sizeof tty.name, "%s", name);
  lock.kept = true;
  tty.hangup_seen = false;
  return 0;
}

void tty_close() {
  const int fd = tty.fd.get();
  dev_set(fd, tty.saved);
  modem_lines_as_saved();
  ioctl(fd, TIOCNXCL);
  flock(fd, LOCK_UN);
  tty.fd.reset();
  uucp_lock_release();
}

void tty_restore() {
  // The settings of the open, not the device's own: a device that was
  // cooked before would echo and translate the next dial attempt.
  dev_set(tty.fd.get(), tty.active);
  modem_lines_as_saved();
}

int16_t tty_set_dtr(bool on) {
  if (tty.modem_lines) dev_modem_change(tty.fd.get(), TIOCM_DTR, on);
  return 0;
}

int16_t tty_set_rts(bool on) {
  if (tty.modem_lines) dev_modem_change(tty.fd.get(), TIOCM_RTS, on);
  return 0;
}

int16_t tty_set_flow(bool on) {
  termios2 t{};
  if (dev_get(tty.fd.get(), t) != 0) return kPortBadArgument;
  if (on) {
    t.c_cflag |= CRTSCTS;
  } else {
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  }
  return dev_set(tty.fd.get(), t) == 0 ? 0 : kPortBadArgument;
}

void tty_discard(int16_t which) {
  if (which == 3) dev_discard(tty.fd.get(), TCIOFLUSH);
  if (which == 1) dev_discard(tty.fd.get(), TCIFLUSH);
  if (which == 2) dev_discard(tty.fd.get(), TCOFLUSH);
}

long tty_read(uint8_t* out, std::size_t room) {
  const int fd = tty.fd.get();
  for (;;) {
    const ssize_t n = read(fd, out, room);
    if (n > 0) {
      tty.hangup_seen = false;
      return n;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Hung up with nothing left to read: gone.
      return tty.hangup_seen ? -1 : 0;
    }
    // VMIN 0 (settings another program changed): nothing waits.
    if (n == 0 && !hung_up(fd)) return 0;
    return -1;  // end of file, EIO: the far end or the device is gone
  }
}

long tty_write(const uint8_t* data, std::size_t n) {
  for (;;) {
    const ssize_t w = write(tty.fd.get(), data, n);
    if (w >= 0) return w;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

long tty_output_queued() { return dev_output_queue(tty.fd.get()); }

bool tty_status(LineStatus& s) {
  if (!tty.modem_lines) return false;
  int bits = 0;
  if (dev_modem_get(tty.fd.get(), bits) != 0) bits = 0;
  s.cts = (bits & TIOCM_CTS) != 0;
  s.dsr = (bits & TIOCM_DSR) != 0;
  s.ri = (bits & TIOCM_RI) != 0;
  s.dcd = (bits & TIOCM_CD) != 0;
  return true;
}

int tty_poll_fd(bool want_read, bool want_write, short* events) {
  *events = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
  return tty.fd.get();
}

void tty_poll_result(short revents) {
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) tty.hangup_seen = true;
}

void tty_emergency_restore() {
  ioctl(tty.fd.get(), TCSETS2, &tty.saved);
  ioctl(tty.fd.get(), TIOCNXCL);
  uucp_lock_release_now();
}

void tty_describe(PortFindingFn finding) {
  char text[400];
  char target[256];
  const ssize_t n = readlink(tty.name, target, sizeof target - 1);
  if (n > 0) {
    target[n] = 0;
    std::snprintf(text, sizeof text, "line: %s -> %s, a terminal device", tty.name, target);
  } else {
    std::snprintf(text, sizeof text, "line: %s, a terminal device", tty.name);
  }
  finding(text, false);
  termios2 t{};
  if (dev_get(tty.fd.get(), t) == 0) {
    static constexpr char kSizes[4] = {'5', '6', '7', '8'};
    const char parity = (t.c_cflag & PARENB) == 0 ? 'N' : (t.c_cflag & PARODD) != 0 ? 'O' : 'E';
    std::snprintf(text, sizeof text, "settings: %ld bit/s %c%c%c, %s flow control, as set",
                  static_cast<long>(dev_decode_speed(t)), kSizes[(t.c_cflag & CSIZE) >> 4], parity,
                  (t.c_cflag & CSTOPB) != 0 ? '2' : '1',
                  (t.c_cflag & CRTSCTS) != 0 ? "RTS/CTS" : "no");
    finding(text, false);
  }
  int bits = 0;
  if (!tty.modem_lines || dev_modem_get(tty.fd.get(), bits) != 0) {
    finding("modem lines: none (a pseudo-terminal); carrier counts as present", false);
    return;
  }
  std::snprintf(text, sizeof text, "modem lines: DCD %d DSR %d CTS %d RI %d; DTR %d RTS %d",
                (bits & TIOCM_CD) != 0, (bits & TIOCM_DSR) != 0, (bits & TIOCM_CTS) != 0,
                (bits & TIOCM_RI) != 0, (bits & TIOCM_DTR) != 0, (bits & TIOCM_RTS) != 0);
  finding(text, false);
}

constinit const LineBackend kTtyLine = {
    .takes_link = nullptr,
    .open = tty_open,
    .close = tty_close,
    .restore = tty_restore,
    .set_dtr = tty_set_dtr,
    .set_rts = tty_set_rts,
    .set_flow = tty_set_flow,
    .discard = tty_discard,
    .read = tty_read,
    .write = tty_write,
    .output_queued = tty_output_queued,
    .status = tty_status,
    .poll_fd = tty_poll_fd,
    .poll_result = tty_poll_result,
    .emergency_restore = tty_emergency_restore,
    .describe = tty_describe,
};
