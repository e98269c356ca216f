// SPDX-License-Identifier: MIT
// A loopback TCP port for a server a test or bench starts, and the listening
// socket of a server the test runs itself.
#pragma once

#include <cstdint>

namespace testsupport {

// A port on 127.0.0.1 that nobody listens on: bound, read back, closed.
// Another program may take it before the caller's server does; tests live
// with that small race.
uint16_t free_port();

// Whether something listens on the loopback TCP port (from /proc/net/tcp,
// without connecting: a connection could count as a call to the server).
bool listening(uint16_t port);

// An owned descriptor: closed with the object, moved but never copied.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A TCP socket listening on 127.0.0.1 (backlog 1, close-on-exec) at a port
// the system chose, which goes to `port`. No descriptor (get() < 0, `port`
// 0) when the system refused a step.
OwnedFd listen_loopback(uint16_t& port);

}  // namespace testsupport
