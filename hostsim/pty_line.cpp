// SPDX-License-Identifier: MIT
#include "hostsim/pty_line.h"
#include "hostsim/monotonic_clock.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "hostsim/trace_log.h"

namespace {

// Carries bytes between hostsim and a program over a pseudo-terminal or a TCP connection, with
// line.master holding whichever is in use. Input comes in through line_fill, which waits, decodes
// telnet and appends to pending; the byte and line readers then consume pending. Output goes
// through line_send, which adds the faults, then line_send_raw and line_write. Once hung_up is
// set, filling and sending are refused until line_open, line_accept or line_wait_reopen clears it.
// Waits for input also watch stop_fd when there is one.
constexpr int kReopenPollMs = 100;
constexpr size_t kMaxTypedLine = 255;
constexpr int kEscapeGuardMs = 1000;
constexpr int kDropSettleMs = 500;

uint32_t next_noise(PtyLine& line) {
  // xorshift64: a fixed sequence for a given seed, so a noisy run replays.
  uint64_t x = line.noise_state;
  // A state of zero would stay zero through these shifts, so the seed must not be zero.
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  line.noise_state = x;
  return static_cast<uint32_t>(x >> 32);
}

// Goes on after partial writes and interruptions until every byte is out. When the descriptor has
// no room it waits for some, up to 100 ms at a time; any other failure gives -1.
int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    return -1;
  }
  return 0;
}

// Sends data over the line: over telnet, IAC doubled, after any answers
// the codec has waiting.
int line_write(PtyLine& line, std::string_view bytes) {
  if (!line.telnet) return write_all(line.master, bytes);
  // Answers go out ahead of the data. A call with no bytes sends just these answers, which is how
  // line_accept and line_fill use it.
  if (line.codec.out_length > 0) {
    const std::string_view answers(reinterpret_cast<const char*>(line.codec.out),
                                   line.codec.out_length);
    if (write_all(line.master, answers) != 0) return -1;
    telnet_consume_out(line.codec, line.codec.out_length);
  }
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t done = 0;
  while (done < bytes.size()) {
    uint8_t wire[4096];
    size_t taken = 0;
    // Input used and output made differ because of the doubling: 3000 bytes of 0xFF need 6000 on
    // the wire and so more than one round. The position must therefore advance by taken, not by n.
    const size_t n =
        telnet_encode(line.codec, data + done, bytes.size() - done, wire, sizeof wire, taken);
    if (write_all(line.master, std::string_view(reinterpret_cast<const char*>(wire), n)) != 0)
      return -1;
    done += taken;
  }
  return 0;
}

// Shared by line_accept and line_open. The noise state is left alone, so the noise sequence runs
// on from one call to the next, while the count towards a drop starts again at zero.
void reset_call_state(PtyLine& line) {
  line.pending.clear();
  line.used = false;
  line.hung_up = false;
  line.online = false;
  line.bytes_sent = 0;
}

}  // namespace

int line_listen(PtyLine& line, const std::string& host, uint16_t port, bool telnet) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (e != 0) {
    std::fprintf(stderr, "hostsim: cannot listen on %s: %s\n", host.c_str(), gai_strerror(e));
    return -1;
  }
  int fd = -1;
  int error = 0;
  // Tries each address in turn and stops at the first that both binds and listens. errno is saved
  // before close, which could change it, so the message gives the reason of the last failure.
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const int one = 1;
    // Lets a new run bind the port while connections of an earlier run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 4) != 0) {
      error = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    std::fprintf(stderr, "hostsim: cannot listen on %s:%u: %s\n", host.c_str(), port,
                 std::strerror(error));
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // With port 0 the system picks the port, so the real number has to be asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  const int actual = bound.ss_family == AF_INET6
                         ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  line.listen_fd = fd;
  line.telnet = telnet;
  line.master = -1;
  // There is no connection yet: filling and sending report a hang-up until line_accept succeeds.
  line.hung_up = true;
  trace_event("listening on %s:%d (%s)", host.c_str(), actual, telnet ? "telnet" : "tcp");
  return actual;
}

int line_accept(PtyLine& line) {
  if (line.master >= 0) close(line.master);
  line.master = -1;
  for (;;) {
    pollfd p[2] = {{line.listen_fd, POLLIN, 0}, {line.stop_fd, POLLIN, 0}};
    const int n = poll(p, line.stop_fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kLineStopped;
    if (line.stop_fd >= 0 && (p[1].revents & POLLIN) != 0) return kLineStopped;
    const int fd = accept4(line.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // The client may have gone between poll and accept; wait for the next one.
    if (fd < 0) continue;
    const int one = 1;
    // Small writes such as prompts and echoes go out at once instead of being held back to be
    // joined.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    line.master = fd;
    reset_call_state(line);
    trace_event("connection accepted");
    if (line.telnet) {
      telnet_start(line.codec, TelnetRole::server);
      // Sends whatever telnet_start left waiting in the codec, before any data.
      line_write(line, {});
    }
    return kLineOk;
  }
}

int line_open(PtyLine& line, const std::string& link_path) {
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
    std::fprintf(stderr, "hostsim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
    if (m >= 0) close(m);
    return -1;
  }
  const char* name = ptsname(m);
  if (name == nullptr) {
    std::fprintf(stderr, "hostsim: no name for the pseudo-terminal: %s\n", std::strerror(errno));
    close(m);
    return -1;
  }
  // Raw from the start, so nothing is echoed or translated before the
  // program on the slave sets its own mode.
  termios t{};
  if (tcgetattr(m, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
    tcsetattr(m, TCSANOW, &t);
  }
  struct stat st {};
  // lstat looks at the link itself, so a link left pointing at a terminal that no longer exists
  // still counts as a link and can be replaced.
  if (lstat(link_path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    std::fprintf(stderr, "hostsim: %s exists and is not a link; not replacing it\n",
                 link_path.c_str());
    close(m);
    return -1;
  }
  // symlink cannot replace an existing name, so the link is made beside it and renamed over it.
  // The unlink clears a leftover from an interrupted run.
  const std::string temp = link_path + ".hostsim-new";
  unlink(temp.c_str());
  if (symlink(name, temp.c_str()) != 0 || rename(temp.c_str(), link_path.c_str()) != 0) {
    std::fprintf(stderr, "hostsim: cannot link %s: %s\n", link_path.c_str(), std::strerror(errno));
    unlink(temp.c_str());
    close(m);
    return -1;
  }
  // The old master is closed only after the new link is in place, so a failure above leaves the
  // old line as it was.
  if (line.master >= 0) close(line.master);
  line.master = m;
  line.slave_name = name;
  line.link_path = link_path;
  reset_call_state(line);
  trace_event("line %s linked as %s", name, link_path.c_str());
  return 0;
}

void line_close(PtyLine& line) {
  if (line.master >= 0) close(line.master);
  line.master = -1;
  if (line.listen_fd >= 0) close(line.listen_fd);
  line.listen_fd = -1;
  if (!line.link_path.empty()) {
    // Only our own link goes: a link someone replaced in the meantime stays.
    char target[256] = {};
    // readlink adds no terminating zero; the length it returns marks the end of the target.
    const ssize_t n = readlink(line.link_path.c_str(), target, sizeof target - 1);
    if (n > 0 && line.slave_name == std::string(target, static_cast<size_t>(n))) {
      unlink(line.link_path.c_str());
    }
  }
}

void line_settle(PtyLine& line, int ms) {
  const int64_t until = now_ms() + ms;
  // line_fill returns as soon as something arrives, so the time left is worked out afresh each
  // round.
  for (int64_t left = ms; left > 0; left = until - now_ms()) {
    if (line_fill(line, static_cast<int>(left)) < 0) return;
  }
}

void line_drop(PtyLine& line) {
  line_settle(line, kDropSettleMs);
  trace_event("line dropped");
  if (line.master >= 0) close(line.master);
  line.master = -1;
  // On a pseudo-terminal line_wait_reopen cannot revive this line, as there is no master left;
  // line_open has to make a new one.
  line.hung_up = true;
  line.online = false;
}

int line_fill(PtyLine& line, int timeout_ms) {
  if (line.master < 0 || line.hung_up) return kLineHungUp;
  pollfd p[2] = {{line.master, POLLIN, 0}, {line.stop_fd, POLLIN, 0}};
  const int n = poll(p, line.stop_fd >= 0 ? 2 : 1, timeout_ms);
  // A signal counts as a time-out, so a caller with a deadline looks at its clock and comes back.
  if (n < 0) return errno == EINTR ? kLineTimeout : kLineHungUp;
  if (line.stop_fd >= 0 && (p[1].revents & POLLIN) != 0) return kLineStopped;
  if (n == 0) return kLineTimeout;
  // Data is taken before a hang-up is considered, so the last bytes a program sent before closing
  // are not lost.
  if ((p[0].revents & POLLIN) != 0) {
    char buf[4096];
    ssize_t got = read(line.master, buf, sizeof buf);
    if (got > 0 && line.telnet) {
      // Commands are answered at once; only data counts as received.
      uint8_t data[sizeof buf];
      size_t kept = 0;
      // The codec may stop before the end of the input. used tells how far it got, and kept
      // gathers the data of all rounds in one buffer.
      for (size_t at = 0, used = 0; at < static_cast<size_t>(got); at += used) {
        kept += telnet_decode(line.codec, reinterpret_cast<uint8_t*>(buf) + at,
                              static_cast<size_t>(got) - at, data + kept, used);
        TelnetSub subs[kTelnetSubSlots];  // a host has no sub-negotiation to act on
        telnet_take_subs(line.codec, subs, kTelnetSubSlots);
      }
      if (line_write(line, {}) != 0) got = -1;
      // The decoded bytes go back into buf so that the code below serves telnet and plain lines
      // alike.
      std::memcpy(buf, data, kept);
      // Only telnet commands came: nothing for the caller, and used stays false. This time-out can
      // come before timeout_ms has passed.
      if (got > 0 && kept == 0) return kLineTimeout;
      if (got > 0) got = static_cast<ssize_t>(kept);
    }
    if (got > 0) {
      line.pending.append(buf, static_cast<size_t>(got));
      line.used = true;
      trace_bytes('<', std::string_view(buf, static_cast<size_t>(got)));
      return kLineOk;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return kLineTimeout;
  }
  // POLLHUP without data, or EIO from read: the program closed the port.
  line.hung_up = true;
  line.online = false;
  trace_event("line closed by the far end");
  return kLineHungUp;
}

int line_wait_reopen(PtyLine& line) {
  if (line.listen_fd >= 0) return line_accept(line);
  for (;;) {
    if (line.master < 0) return kLineHungUp;
    pollfd p[2] = {{line.master, POLLIN, 0}, {line.stop_fd, POLLIN, 0}};
    // A zero wait only samples the state: without POLLHUP, the slave is taken to be open again.
    const int n = poll(p, line.stop_fd >= 0 ? 2 : 1, 0);
    if (n > 0 && line.stop_fd >= 0 && (p[1].revents & POLLIN) != 0) return kLineStopped;
    if (n == 0 || (p[0].revents & POLLHUP) == 0) {
      line.hung_up = false;
      return kLineOk;
    }
    // A hung-up master polls as ready for ever: look again a little later.
    pollfd stop{line.stop_fd, POLLIN, 0};
    // Doubles as the sleep between looks; with no stop_fd it polls nothing and simply waits.
    if (poll(&stop, line.stop_fd >= 0 ? 1 : 0, kReopenPollMs) > 0) return kLineStopped;
  }
}

int line_send_raw(PtyLine& line, std::string_view bytes) {
  if (line.master < 0 || line.hung_up) return kLineHungUp;
  trace_bytes('>', bytes);
  if (line_write(line, bytes) != 0) {
    line.hung_up = true;
    return kLineHungUp;
  }
  return kLineOk;
}

int line_send(PtyLine& line, std::string_view bytes) {
  if (line.drop_after_bytes >= 0 && line.online) {
    const int64_t room = line.drop_after_bytes - line.bytes_sent;
    // With a limit of 100 and 90 already sent, 20 bytes find room for 10: those 10 go out and the
    // line drops. Exactly 10 bytes would still go out whole, and the next send would find no room
    // and drop.
    if (room <= 0 || static_cast<int64_t>(bytes.size()) > room) {
      if (room > 0) line_send_raw(line, bytes.substr(0, static_cast<size_t>(room)));
      line_drop(line);
      return kLineHungUp;
    }
  }
  // Counted before noise is added, so noise bytes do not bring the drop nearer.
  if (line.online) line.bytes_sent += static_cast<int64_t>(bytes.size());
  if (line.noise_percent == 0 || !line.online) return line_send_raw(line, bytes);
  std::string noisy;
  noisy.reserve(bytes.size() + 8);
  for (const char c : bytes) {
    noisy.push_back(c);
    // The draw is 0 to 99, so 5 percent means a draw of 0 to 4. A hit puts one to three bytes of
    // arbitrary value after the line feed.
    if (c == '\n' && next_noise(line) % 100 < line.noise_percent) {
      const uint32_t count = 1 + next_noise(line) % 3;
      for (uint32_t i = 0; i < count; ++i)
        noisy.push_back(static_cast<char>(next_noise(line) & 0xFF));
    }
  }
  return line_send_raw(line, noisy);
}

int line_read_byte(PtyLine& line, int timeout_ms, uint8_t& byte) {
  const int64_t deadline = now_ms() + timeout_ms;
  while (line.pending.empty()) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return kLineTimeout;
    const int r = line_fill(line, static_cast<int>(left));
    if (r < 0) return r;
  }
  byte = static_cast<uint8_t>(line.pending.front());
  line.pending.erase(0, 1);
  return kLineOk;
}

int line_purge(PtyLine& line, int quiet_ms) {
  line.pending.clear();
  for (;;) {
    // Every arrival starts the quiet time again, so a steady stream keeps this waiting.
    const int r = line_fill(line, quiet_ms);
    if (r == kLineTimeout) return kLineOk;
    if (r < 0) return r;
    line.pending.clear();
  }
}

namespace {

// The echo of what line_read_line took, when the far end gives one.
int echo_typed(PtyLine& line, std::string_view echo) {
  return line.echo && line.online ? line_send_raw(line, echo) : kLineOk;
}

}  // namespace

int line_read_line(PtyLine& line, std::string& out, int timeout_ms) {
  out.clear();
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    while (!line.pending.empty()) {
      const int c = static_cast<unsigned char>(line.pending.front()) & 0x7F;
      line.pending.erase(0, 1);
      if (c == '\r') return echo_typed(line, "\r\n");
      if (c == '\n' || c == 0) continue;
      if (c == 3 || c == 24 || c == 26) {
        out.assign(1, static_cast<char>(c));
        return kLineOk;
      }
      if (c == 8 || c == 127) {
        if (out.empty()) continue;
        out.pop_back();
        if (echo_typed(line, "\b \b") != kLineOk) return kLineHungUp;
        continue;
      }
      if (out.size() >= kMaxTypedLine) continue;
      out.push_back(static_cast<char>(c));
      if (echo_typed(line, out.substr(out.size() - 1)) != kLineOk) return kLineHungUp;
    }
    int64_t left = deadline - now_ms();
    if (left <= 0) return kLineTimeout;
    const bool escape_armed = line.online && out == "+++" && line.escape_handler != nullptr;
    const int wait =
        escape_armed && left > kEscapeGuardMs ? kEscapeGuardMs : static_cast<int>(left);
    const int r = line_fill(line, wait);
    if (r == kLineTimeout && escape_armed && wait == kEscapeGuardMs) {
      out.clear();
      const int e = line.escape_handler(line);
      if (e != kLineOk) return e;
      continue;
    }
    if (r == kLineTimeout) continue;
    if (r < 0) return r;
  }
}
