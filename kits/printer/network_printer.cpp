// SPDX-License-Identifier: MIT
// Network printers: socket:// addresses, a connect with a time-out, and
// sends that give up when the printer stops taking bytes.
#include "kits/printer/network_printer.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kits/support/check.h"

namespace {

constexpr std::string_view kScheme = "socket://";

// Waits for `events` on fd for at most timeout_ms: 1 when they came (or an
// error or hang-up, which the next call reports), 0 on time-out.
int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (int tries = 0; tries < 1000; ++tries) {  // EINTR only
    const int n = poll(&p, 1, timeout_ms);
    if (n >= 0) return n;
    if (errno != EINTR) return 1;
  }
  return 1;
}

// One connect attempt; the socket, or -1 with the errno in `error`.
int connect_one(const addrinfo* a, int timeout_ms, int& error) {
  const int fd =
      socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  error = 0;
  if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS && wait_for(fd, POLLOUT, timeout_ms) == 1) {
      socklen_t length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    } else if (error == EINPROGRESS) {
      error = ETIMEDOUT;
    }
    if (error != 0) {
      close(fd);
      return -1;
    }
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // the last bytes go at once
  return fd;
}

// Bytes sent but not yet acknowledged by the far end, or -1, also when the
// connection was reset (a reset empties the queue, so it reads 0; its error
// waits in SO_ERROR until something reads it).
int unacknowledged(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return -1;
  int bytes = 0;
  return ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

}  // namespace

int16_t network_printer_parse(std::string_view target, NetworkPrinterAddress& address) {
  if (target.substr(0, kScheme.size()) != kScheme) return 1;
  std::string_view rest = target.substr(kScheme.size());
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return -1;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
  } else {
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
  }
  if (host.empty() || host.size() >= sizeof address.host) return -1;
  for (const char c : host) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == ':' || c == '_' || c == '%';
    if (!fits) return -1;
  }
  uint32_t port = 9100;
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return -1;
    port = 0;
    for (const char c : rest.substr(1)) {
      if (c < '0' || c > '9') return -1;
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535) return -1;
  }
  std::memcpy(address.host, host.data(), host.size());
  address.host[host.size()] = '\0';
  address.port = static_cast<uint16_t>(port);
  return 0;
}

int network_printer_connect(const NetworkPrinterAddress& address, int timeout_ms, int& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(address.port));
  addrinfo* list = nullptr;
  if (const int looked_up = getaddrinfo(address.host, service, &hints, &list); looked_up != 0) {
    error = looked_up;
    return -1;
  }
  int fd = -1;
  int tried = 0;
  error = EHOSTUNREACH;
  for (const addrinfo* a = list; a != nullptr && fd < 0 && tried < 16; a = a->ai_next, ++tried) {
    fd = connect_one(a, timeout_ms, error);
  }
  freeaddrinfo(list);
  return fd;
}

int16_t network_printer_send(int fd, std::span<const std::byte> bytes, int timeout_ms) {
  const std::byte* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(fd, POLLOUT, timeout_ms) == 0) return kNetTimedOut;
      continue;
    }
    return kNetFailed;
  }
  return kNetSent;
}

int16_t network_printer_finish(int fd, int timeout_ms) {
  if (shutdown(fd, SHUT_WR) != 0) return kNetFailed;
  // Waits in slices, so that an acknowledgement that needs no wake-up of
  // ours is seen soon; a slice with no byte acknowledged counts towards
  // the time-out.
  constexpr int kSliceMs = 20;
  int waiting = unacknowledged(fd);
  int idle_ms = 0;
  bool far_end_closed = false;
  for (int slices = 0; slices < 1'000'000; ++slices) {
    if (waiting == 0) return kNetSent;
    if (waiting < 0) return kNetFailed;
    if (idle_ms >= timeout_ms) return kNetTimedOut;
    if (far_end_closed) {
      poll(nullptr, 0, kSliceMs);  // nothing more to read: only the acknowledgements to wait for
    } else if (wait_for(fd, POLLIN, kSliceMs) == 1) {
      uint8_t discard[512];  // a printer's back channel: status text nobody asked for
      const ssize_t n = recv(fd, discard, sizeof discard, 0);
      if (n == 0) far_end_closed = true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return kNetFailed;
    }
    const int now = unacknowledged(fd);
    idle_ms = (now >= 0 && now < waiting) ? 0 : idle_ms + kSliceMs;
    waiting = now;
  }
  return kNetTimedOut;
}
