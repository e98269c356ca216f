// SPDX-License-Identifier: MIT
// The network back-end: one TCP connection, with the telnet codec in
// between for telnet:// and rfc2217://.
#include "kits/serial/net_line.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kits/console/console_kit.h"
#include "kits/serial/line_backend.h"
#include "kits/serial/line_trace.h"
#include "kits/serial/telnet_codec.h"

namespace {

// Longest the telnet and COM-PORT-OPTION answers are awaited at open; a
// server that stays silent is taken as one that agrees to nothing.
constexpr int kNegotiateMs = 2000;
constexpr std::size_t kTxSize = 4096;
constexpr std::size_t kStashSize = 4096;

struct NetLine {
  bool open = false;
  bool gone = false;  // closed or reset by the far end: carrier lost for good
  int fd = -1;
  NetScheme scheme = NetScheme::tcp;
  char label[kLineLinkRoom] = {};
  TelnetCodec codec;
  ComPortClient port;
  bool comport = false;  // the server took COM-PORT-OPTION
  // Encoded bytes the kernel did not take yet: they leave before anything else.
  uint8_t tx[kTxSize] = {};
  std::size_t tx_length = 0;
  // Data that arrived while open waited for the negotiation.
  uint8_t stash[kStashSize] = {};
  std::size_t stash_length = 0;
  bool opening = false;  // in net_open: a refused speed fails the open
  // Counts already traced, so that each trace entry says what is new.
  uint32_t unagreed_traced = 0;
  uint32_t ignored_traced = 0;
  // For a person: the address connected to and how long the connection
  // took, the purges asked, and what the far end showed of its kind.
  char address[64] = {};
  int64_t connect_us = 0;
  int purges = 0;
  LinkKind kind = LinkKind::unknown;
  uint8_t first[2] = {};  // tcp: the connection's first bytes, until the kind is known
  std::size_t first_length = 0;
};

NetLine net;
// The COM port the line is for ("COM2"), and whether its notices are kept
// from standard error and the trace (a caller that asks net_describe).
char port_name[16] = "COM?";
bool notices_quiet = false;

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

int64_t now_ms() { return now_us() / 1000; }

void refuse(const char* label, const char* reason) {
  std::fprintf(stderr, "%s: serial port %s: %s\n", program_invocation_short_name, label, reason);
  line_trace_note_port_refused(label, reason);
}

bool telnet_scheme() { return net.scheme != NetScheme::tcp; }

// The link text with its scheme changed to `scheme`.
void relinked(const char* scheme, char* out, std::size_t room) {
  const char* rest = std::strstr(net.label, "://");
  std::snprintf(out, room, "%s%s", scheme, rest != nullptr ? rest : "");
}

// What the far end showed of its kind, in a few words, and the link that
// fits it; nothing (an empty text) while it fits or is not known.
void kind_text(char* out, std::size_t room) {
  char fits[sizeof net.label];
  out[0] = 0;
  if (net.kind == LinkKind::speaks_telnet) {
    relinked("telnet", fits, sizeof fits);
    std::snprintf(out, room, "the far end speaks telnet; link it as %s", fits);
  } else if (net.kind == LinkKind::no_telnet) {
    relinked("tcp", fits, sizeof fits);
    std::snprintf(out, room, "the far end does not answer telnet negotiation; link it as %s", fits);
  }
}

// The far end's kind is now known: a link of the wrong kind is said once,
// on standard error and in the trace, unless the caller asks instead.
void kind_known(LinkKind kind) {
  if (net.kind != LinkKind::unknown) return;
  net.kind = kind;
  char what[sizeof net.label + 96];
  kind_text(what, sizeof what);
  if (what[0] == 0 || notices_quiet) return;
  char text[sizeof what + sizeof net.label + sizeof port_name + 8];
  std::snprintf(text, sizeof text, "%s -> %s: %s", port_name, net.label, what);
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text);
  line_trace_note("link", text);
}

// A plain TCP line's first two bytes: IAC and a negotiation verb are a
// telnet server's opening, which a plain line would take for data.
void watch_first_bytes(const uint8_t* raw, std::size_t n) {
  for (std::size_t i = 0; i < n && net.first_length < sizeof net.first; ++i)
    net.first[net.first_length++] = raw[i];
  if (net.first_length == 0) return;
  if (net.first[0] != telnet::kIac) {
    kind_known(LinkKind::fits);
  } else if (net.first_length == sizeof net.first) {
    const uint8_t verb = net.first[1];
    kind_known(verb >= telnet::kSb && verb <= telnet::kDont ? LinkKind::speaks_telnet
                                                            : LinkKind::fits);
  }
}

// The connection went away: shut down where it is found gone, closed only
// by net_close, so that its number cannot come back as another file while
// the line is still open.
void mark_gone() {
  if (!net.gone && net.fd >= 0) shutdown(net.fd, SHUT_RDWR);
  net.gone = true;
  net.tx_length = 0;
}

// Moves the codec's protocol bytes behind what waits in tx.
void take_protocol_bytes() {
  const std::size_t n = std::min(net.codec.out_length, kTxSize - net.tx_length);
  std::memcpy(net.tx + net.tx_length, net.codec.out, n);
  net.tx_length += n;
  telnet_consume_out(net.codec, n);
}

// Sends what waits, as far as the kernel takes it. False: the connection is gone.
bool flush() {
  if (net.fd < 0 || net.gone) return !net.gone;
  take_protocol_bytes();
  while (net.tx_length > 0) {
    const ssize_t n = send(net.fd, net.tx, net.tx_length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      std::memmove(net.tx, net.tx + n, net.tx_length - static_cast<std::size_t>(n));
      net.tx_length -= static_cast<std::size_t>(n);
      take_protocol_bytes();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    mark_gone();
    return false;
  }
  return true;
}

// Handles the sub-negotiations the codec kept: modem state, answers. A
// refused speed fails the open (standard error); other refusals are shown
// on the screen; what answers nothing asked goes to the trace only.
void take_answers() {
  TelnetSub subs[kTelnetSubSlots];
  const std::size_t n = telnet_take_subs(net.codec, subs, kTelnetSubSlots);
  for (std::size_t i = 0; i < n; ++i) {
    char note[160];
    const ComPortAnswer a = comport_answer(net.port, subs[i], note, sizeof note);
    if (a == ComPortAnswer::dropped) {
      line_trace_note("net", note);
    } else if (a == ComPortAnswer::refused) {
      line_trace_note("net", note);
      if (net.opening && subs[i].bytes[0] == comport::kServerOffset + comport::kSetBaudrate) {
        refuse(net.label, note);
      } else if (!notices_quiet) {
        screen_printf("%s: %s\n", net.label, note);
      }
    }
  }
}

// Traces what the codec left unanswered or dropped since the last look.
void trace_codec_counts() {
  char text[96];
  if (net.codec.subs_unagreed != net.unagreed_traced) {
    std::snprintf(text, sizeof text, "%lu sub-negotiations for options not agreed ignored",
                  static_cast<unsigned long>(net.codec.subs_unagreed - net.unagreed_traced));
    line_trace_note("net", text);
    net.unagreed_traced = net.codec.subs_unagreed;
  }
  if (net.codec.requests_ignored != net.ignored_traced) {
    std::snprintf(text, sizeof text, "%lu option requests past their answers ignored",
                  static_cast<unsigned long>(net.codec.requests_ignored - net.ignored_traced));
    line_trace_note("net", text);
    net.ignored_traced = net.codec.requests_ignored;
  }
}

// Reads once from the socket into `out` (data only). Result as net_read;
// `filled`: the read took all it asked for, so more may wait.
long read_socket(uint8_t* out, std::size_t room, bool& filled) {
  filled = false;
  if (net.fd < 0 || net.gone) return -1;
  uint8_t raw[4096];
  const std::size_t want = room < sizeof raw ? room : sizeof raw;
  if (want == 0) return 0;
  ssize_t got = 0;
  do { got = recv(net.fd, raw, want, MSG_DONTWAIT); } while (got < 0 && errno == EINTR);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    mark_gone();
    return -1;
  }
  if (got < 0) return 0;
  filled = static_cast<std::size_t>(got) == want;
  if (!telnet_scheme()) {
    if (net.kind == LinkKind::unknown) watch_first_bytes(raw, static_cast<std::size_t>(got));
    std::memcpy(out, raw, static_cast<std::size_t>(got));
    return got;
  }
  // Every sub-negotiation is taken in order, however many one read holds:
  // the last modem state is the one in force.
  std::size_t data = 0;
  const std::size_t length = static_cast<std::size_t>(got);
  for (std::size_t at = 0, used = 0; at < length; at += used) {
    data += telnet_decode(net.codec, raw + at, length - at, out + data, used);
    take_answers();
  }
  trace_codec_counts();
  if (!flush()) return -1;
  return static_cast<long>(data);
}

long read_socket(uint8_t* out, std::size_t room) {
  bool filled = false;
  return read_socket(out, room, filled);
}

// Resolves the host within `deadline`. 0, or -1 with `reason` set.
int resolve(const NetUrl& url, int64_t deadline, addrinfo** result, char* reason,
            std::size_t room) {
  // The request lives on after a time-out until the resolver lets go of it.
  static char host[sizeof url.host];
  static char port[8];
  static addrinfo hints;
  static gaicb request;
  static gaicb* list[1] = {&request};
  if (gai_error(&request) == EAI_INPROGRESS && gai_cancel(&request) != EAI_CANCELED) {
    std::snprintf(reason, room, "an earlier name lookup is still running");
    return -1;
  }
  if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
  std::memcpy(host, url.host, sizeof host);
  std::snprintf(port, sizeof port, "%u", url.port);
  hints = addrinfo{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags =
      AI_NUMERICSERV;  // no AI_ADDRCONFIG: a host with loopback only must still reach 127.0.0.1
  // A numeric address needs no lookup: it is taken here, without the
  // resolver's thread.
  hints.ai_flags |= AI_NUMERICHOST;
  if (getaddrinfo(host, port, &hints, result) == 0) return 0;
  hints.ai_flags &= ~AI_NUMERICHOST;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot follow the thread getaddrinfo_a starts inside the
  // C library (that thread faults at its first allocation): this build
  // looks names up on the calling thread, without the deadline.
  if (const int e = getaddrinfo(host, port, &hints, result); e != 0) {
    std::snprintf(reason, room, "%s", gai_strerror(e));
    return -1;
  }
  return 0;
#endif
  request = gaicb{};
  request.ar_name = host;
  request.ar_service = port;
  request.ar_request = &hints;
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    std::snprintf(reason, room, "cannot look up the name");
    return -1;
  }
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) {
      gai_cancel(&request);
      std::snprintf(reason, room, "no answer for the name within %d ms", kNetConnectMs);
      return -1;
    }
    const timespec wait{static_cast<time_t>(left / 1000),
                        static_cast<long>(left % 1000) * 1'000'000};
    const gaicb* const waiting[1] = {&request};
    gai_suspend(waiting, 1, &wait);
    const int e = gai_error(&request);
    if (e == EAI_INPROGRESS) continue;
    if (e != 0) {
      std::snprintf(reason, room, "%s", gai_strerror(e));
      return -1;
    }
    *result = request.ar_result;
    request.ar_result = nullptr;
    return 0;
  }
}

// Connects to one address within `deadline`: the socket, or -1 with errno.
int connect_one(const addrinfo* a, int64_t deadline) {
  const int fd =
      socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) return -1;
  if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) {
      close(fd);
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      close(fd);
      errno = error;
      return -1;
    }
    return fd;
  }
}

// Whether open still waits for an answer the negotiation needs.
bool negotiation_pending() {
  const TelnetCodec& c = net.codec;
  if (c.us_asked[telnet::kBinary] || c.him_asked[telnet::kBinary]) return true;
  if (net.scheme != NetScheme::rfc2217) return false;
  if (c.us_asked[telnet::kComPort]) return true;
  return c.us[telnet::kComPort] && !net.port.speed_answered;
}

// Sleeps in poll until the negotiation is answered, the deadline passes or
// the connection goes. False when it went.
bool await_negotiation(int64_t deadline) {
  bool settings_sent = false;
  while (true) {
    if (net.scheme == NetScheme::rfc2217 && !settings_sent && net.codec.us[telnet::kComPort]) {
      net.comport = true;
      settings_sent = true;
      if (!flush()) return false;
    }
    if (!negotiation_pending()) return true;
    const int64_t left = deadline - now_ms();
    if (left <= 0) return true;
    pollfd p{net.fd, static_cast<short>(POLLIN | (net.tx_length > 0 ? POLLOUT : 0)), 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    if (!flush()) return false;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const long got = read_socket(net.stash + net.stash_length, kStashSize - net.stash_length);
      if (got < 0) return false;
      net.stash_length += static_cast<std::size_t>(got);
      if (net.stash_length == kStashSize)
        return true;  // a talkative peer: the rest waits in the kernel
    }
  }
}

}  // namespace

int16_t net_open(const NetUrl& url, const char* label, int32_t baud, int16_t parity,
                 int16_t stop_bits, int16_t data_bits, bool dtr, bool rts) {
  net_close();
  const int64_t started_us = now_us();
  const int64_t deadline = started_us / 1000 + kNetConnectMs;
  char reason[160] = {};
  addrinfo* addresses = nullptr;
  if (resolve(url, deadline, &addresses, reason, sizeof reason) != 0) {
    refuse(label, reason);
    return -3;
  }
  int fd = -1;
  int error = 0;
  for (const addrinfo* a = addresses; a != nullptr && fd < 0; a = a->ai_next) {
    fd = connect_one(a, deadline);
    if (fd < 0) error = errno;
  }
  freeaddrinfo(addresses);
  if (fd < 0) {
    if (error == ETIMEDOUT) {
      std::snprintf(reason, sizeof reason, "no connection within %d ms", kNetConnectMs);
    } else {
      std::snprintf(reason, sizeof reason, "%s", std::strerror(error));
    }
    refuse(label, reason);
    return -3;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one,
             sizeof one);  // a modem line: every byte goes at once
  net.connect_us = now_us() - started_us;
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr*>(&peer), peer_length, net.address, sizeof net.address,
                  nullptr, 0, NI_NUMERICHOST) != 0) {
    std::snprintf(net.address, sizeof net.address, "?");
  }
  net.open = true;
  net.opening = true;
  net.fd = fd;
  net.scheme = url.scheme;
  std::snprintf(net.label, sizeof net.label, "%s", label);
  if (telnet_scheme()) {
    telnet_start(net.codec, url.scheme == NetScheme::rfc2217 ? TelnetRole::client_rfc2217
                                                             : TelnetRole::client_telnet);
    if (!flush()) {
      net_close();
      refuse(label, "the connection closed at once");
      return -3;
    }
    if (url.scheme == NetScheme::rfc2217) {
      // The settings follow only once the server has taken COM-PORT-OPTION.
      const int64_t until = std::min(deadline, now_ms() + kNegotiateMs);
      while (net.codec.us_asked[telnet::kComPort] && !net.gone && net.stash_length < kStashSize) {
        const int64_t left = until - now_ms();
        if (left <= 0) break;
        pollfd p{net.fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const long got = read_socket(net.stash + net.stash_length, kStashSize - net.stash_length);
        if (got > 0) net.stash_length += static_cast<std::size_t>(got);
      }
      if (!net.gone && net.codec.us[telnet::kComPort]) {
        comport_open(net.port, net.codec, static_cast<uint32_t>(baud), parity, stop_bits, data_bits,
                     dtr, rts);
      } else if (!net.gone && !notices_quiet) {
        screen_printf("%s: the server does not control the port; going on as telnet\n", label);
      }
    }
    const bool alive = !net.gone && await_negotiation(std::min(deadline, now_ms() + kNegotiateMs));
    if (!alive) {
      net_close();
      refuse(label, "the connection closed during the negotiation");
      return -3;
    }
    if (net.port.speed_refused) {
      net_close();
      return -7;
    }
    // A telnet server answers every request: a far end that sent no
    // command at all in the negotiation's time speaks none.
    kind_known(net.codec.commands_received == 0 ? LinkKind::no_telnet : LinkKind::fits);
  }
  net.opening = false;
  return 0;
}

void net_close() {
  if (net.fd >= 0) {
    if (!net.gone) flush();
    close(net.fd);
  }
  net = NetLine{};
}

int net_poll_fd(bool want_write, short* events) {
  *events = 0;
  if (!net.open || net.fd < 0 || net.gone) return -1;
  flush();
  if (net.gone) return -1;
  // Data kept from the negotiation is not in the socket any more: POLLOUT,
  // which a connected socket gives at once, wakes the caller to read it.
  const bool wake = want_write || net.tx_length > 0 || net.stash_length > 0;
  *events = static_cast<short>(POLLIN | (wake ? POLLOUT : 0));
  return net.fd;
}

long net_read(uint8_t* out, std::size_t room) {
  if (!net.open) return -1;
  if (net.stash_length > 0) {
    const std::size_t n = std::min(room, net.stash_length);
    std::memcpy(out, net.stash, n);
    std::memmove(net.stash, net.stash + n, net.stash_length - n);
    net.stash_length -= n;
    return static_cast<long>(n);
  }
  if (net.gone) return -1;
  if (!flush()) return -1;
  // What waits, up to the room: the port model asks seldom and takes fewer
  // bytes than its room as the sign that the line is empty, so a read that
  // took all it asked for is followed by another (the codec's commands take
  // room in the socket but none in `out`).
  std::size_t taken = 0;
  for (;;) {
    bool filled = false;
    const long n = read_socket(out + taken, room - taken, filled);
    if (n < 0) return taken > 0 ? static_cast<long>(taken) : -1;
    taken += static_cast<std::size_t>(n);
    if (!filled || taken == room) return static_cast<long>(taken);
  }
}

long net_write(const uint8_t* data, std::size_t n) {
  if (!net.open || net.gone) return -1;
  if (!flush()) return -1;
  if (n == 0) return 0;
  if (!telnet_scheme()) {
    if (net.tx_length > 0) return 0;
    ssize_t sent = 0;
    do {
      sent = send(net.fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return sent;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    mark_gone();
    return -1;
  }
  std::size_t taken = 0;
  net.tx_length +=
      telnet_encode(net.codec, data, n, net.tx + net.tx_length, kTxSize - net.tx_length, taken);
  if (!flush() && taken == 0) return -1;
  return static_cast<long>(taken);
}

long net_output_queued() {
  if (!net.open || net.fd < 0 || net.gone) return 0;
  int queued = 0;
  if (ioctl(net.fd, SIOCOUTQ, &queued) != 0) queued = 0;
  return static_cast<long>(net.tx_length) + queued;
}

int16_t net_set_dtr(bool on) {
  if (!net.open) return -6;
  if (net.comport) {
    comport_set_dtr(net.port, net.codec, on);
    flush();
  }
  return 0;
}

int16_t net_set_rts(bool on) {
  if (!net.open) return -6;
  if (net.comport) {
    comport_set_rts(net.port, net.codec, on);
    flush();
  }
  return 0;
}

int16_t net_set_flow(bool rts_cts) {
  if (!net.open) return -6;
  if (net.comport) {
    comport_set_flow(net.port, net.codec, rts_cts);
    flush();
  }
  return 0;
}

int16_t net_purge(int16_t which) {
  if (!net.open) return -6;
  if ((which & 1) != 0) {
    // What already arrived is dropped like the driver's buffer on a tty;
    // commands in it are still answered.
    net.stash_length = 0;
    uint8_t sink[4096];
    for (int i = 0; i < 64 && read_socket(sink, sizeof sink) > 0; ++i) {}
  }
  if (net.comport && !net.gone) {
    ++net.purges;
    comport_purge(net.codec, static_cast<uint8_t>(which & 3));
    flush();
  }
  return 0;
}

bool net_carrier() {
  if (!net.open || net.gone) return false;
  return !net.comport || comport_carrier(net.port);
}

bool net_cts() {
  if (!net.open || net.gone) return false;
  return !net.comport || comport_cts(net.port);
}

void net_port_name(const char* name) { std::snprintf(port_name, sizeof port_name, "%s", name); }

void net_quiet_notices(bool quiet) { notices_quiet = quiet; }

LinkKind net_link_kind() { return net.kind; }

namespace {

const char* option_name(uint8_t o) {
  switch (o) {
    case telnet::kBinary: return "BINARY";
    case telnet::kEcho: return "ECHO";
    case telnet::kSga: return "SGA";
    case telnet::kComPort: return "COM-PORT";
    default: return nullptr;
  }
}

// One side's telnet options: those in force, then those asked for that
// were refused or are still unanswered ("BINARY, SGA (COM-PORT refused)").
// True when all that was asked is in force.
bool options_of(bool ours, char* out, std::size_t room) {
  const TelnetCodec& c = net.codec;
  char missing[96] = {};
  std::size_t used = 0;
  std::size_t missing_used = 0;
  const auto add = [](char* to, std::size_t size, std::size_t& at, const char* text) {
    const int n = std::snprintf(to + at, size - at, "%s%s", at > 0 ? ", " : "", text);
    if (n > 0) at = std::min(size - 1, at + static_cast<std::size_t>(n));
  };
  for (const uint8_t o : {telnet::kBinary, telnet::kSga, telnet::kEcho, telnet::kComPort}) {
    const bool asked = o == telnet::kBinary || o == telnet::kSga ||
                       (ours && o == telnet::kComPort && net.scheme == NetScheme::rfc2217);
    if (ours ? c.us[o] : c.him[o]) {
      add(out, room, used, option_name(o));
    } else if (asked) {
      char text[32];
      std::snprintf(text, sizeof text, "%s %s", option_name(o),
                    (ours ? c.us_asked[o] : c.him_asked[o]) ? "unanswered" : "refused");
      add(missing, sizeof missing, missing_used, text);
    }
  }
  if (used == 0) add(out, room, used, "nothing");
  if (missing_used > 0) std::snprintf(out + used, room - used, " (%s)", missing);
  return missing_used == 0;
}

void say(PortFindingFn finding, bool trouble, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void say(PortFindingFn finding, bool trouble, const char* format, ...) {
  char text[kLineLinkRoom + 160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  finding(text, trouble);
}

// One COM-PORT setting: what was asked and what the server said of it.
void setting(PortFindingFn finding, uint8_t bit, const char* what, uint8_t asked,
             const char* answer_text) {
  const ComPortClient& p = net.port;
  if ((p.answered & (1U << bit)) == 0) {
    say(finding, false, "com-port %s: never answered", what);
  } else if (p.answer[bit] == asked) {
    say(finding, false, "com-port %s: accepted", what);
  } else {
    say(finding, true, "com-port %s: the server kept %s", what, answer_text);
  }
}

void comport_findings(PortFindingFn finding) {
  const ComPortClient& p = net.port;
  if (!net.comport) {
    char fits[sizeof net.label];
    relinked("telnet", fits, sizeof fits);
    say(finding, true,
        "com-port: the server does not control the port (COM-PORT-OPTION %s); %s serves as well",
        net.codec.us_asked[telnet::kComPort] ? "unanswered" : "refused", fits);
    return;
  }
  char what[48];
  char kept[48];
  if (!p.speed_answered) {
    say(finding, true, "com-port speed %lu: never answered", static_cast<unsigned long>(p.baud));
  } else {
    say(finding, false, "com-port speed %lu: accepted", static_cast<unsigned long>(p.baud));
  }
  std::snprintf(what, sizeof what, "data bits %u", p.datasize);
  std::snprintf(kept, sizeof kept, "%u", p.answer[comport::kSetDatasize]);
  setting(finding, comport::kSetDatasize, what, p.datasize, kept);
  static const char* const kParity[] = {"?", "none", "odd", "even", "mark", "space"};
  const auto parity = [](uint8_t v) { return v < 6 ? kParity[v] : "?"; };
  std::snprintf(what, sizeof what, "parity %s", parity(p.parity));
  std::snprintf(kept, sizeof kept, "%s", parity(p.answer[comport::kSetParity]));
  setting(finding, comport::kSetParity, what, p.parity, kept);
  std::snprintf(what, sizeof what, "stop bits %u", p.stopsize);
  std::snprintf(kept, sizeof kept, "%u", p.answer[comport::kSetStopsize]);
  setting(finding, comport::kSetStopsize, what, p.stopsize, kept);
  setting(finding, kAnsweredDtr, p.dtr ? "DTR on" : "DTR off",
          p.dtr ? comport::kDtrOn : comport::kDtrOff, p.dtr ? "DTR off" : "DTR on");
  setting(finding, kAnsweredRts, p.rts ? "RTS on" : "RTS off",
          p.rts ? comport::kRtsOn : comport::kRtsOff, p.rts ? "RTS off" : "RTS on");
  if (net.purges > 0) {
    const bool answered = (p.answered & (1U << comport::kPurgeData)) != 0;
    say(finding, false, "com-port purge: %s", answered ? "acknowledged" : "never acknowledged");
  }
  if (!p.modem_state_seen) {
    say(finding, false,
        "com-port modem state: never reported; carrier counts as present while connected");
  } else {
    const uint8_t m = p.modem_state;
    say(finding, false, "com-port modem state: reported, DCD %d DSR %d CTS %d RI %d%s",
        (m & comport::kDcd) != 0, (m & 0x20) != 0, (m & comport::kCts) != 0, (m & 0x40) != 0,
        p.dcd_seen ? "" : " (DCD never up: carrier counts as present while connected)");
  }
}

}  // namespace

void net_describe(PortFindingFn finding) {
  say(finding, false, "line: %s -> %s", port_name, net.label);
  say(finding, false, "connected: to %s in %.1f ms", net.address,
      static_cast<double>(net.connect_us) / 1000.0);
  if (telnet_scheme()) {
    char ours[160];
    char theirs[160];
    const bool all_ours = options_of(true, ours, sizeof ours);
    const bool all_theirs = options_of(false, theirs, sizeof theirs);
    say(finding, !all_ours || !all_theirs, "telnet: we do %s; the far end does %s", ours, theirs);
  }
  char kind[sizeof net.label + 96];
  kind_text(kind, sizeof kind);
  if (kind[0] != 0) {
    say(finding, true, "link kind: %s", kind);
  } else if (net.kind == LinkKind::fits) {
    say(finding, false, "link kind: fits (%s)",
        telnet_scheme() ? "the far end negotiates telnet" : "no telnet negotiation at connect");
  } else {
    say(finding, false, "link kind: not known (the far end has sent nothing)");
  }
  if (net.scheme == NetScheme::rfc2217) comport_findings(finding);
  if (net.gone) say(finding, true, "connection: closed by the far end");
}
