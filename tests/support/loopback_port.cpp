// SPDX-License-Identifier: MIT
#include "tests/support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace testsupport {

// Ports come from binding to port 0, which lets the system pick one, and reading the pick back
// with getsockname. One route closes its socket and keeps only the number; the other stays
// listening, its socket held in an OwnedFd, where -1 means nothing to close.
uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) close(fd_);
}

OwnedFd listen_loopback(uint16_t& port) {
  port = 0;
  OwnedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd.get(), 1) != 0 || getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    // The early return closes a half-prepared socket through fd's destructor.
    return OwnedFd();
  }
  port = ntohs(a.sin_port);
  return fd;
}

bool listening(uint16_t port) {
  char want[16];
  // The table prints ports as four upper-case hex digits: 8080 is sought as ":1F90 ".
  std::snprintf(want, sizeof want, ":%04X ", port);
  std::ifstream tcp("/proc/net/tcp");
  for (std::string line; std::getline(tcp, line);) {
    // State 0A is LISTEN; other sockets on the port do not count.
    if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
  }
  return false;
}

}  // namespace testsupport
