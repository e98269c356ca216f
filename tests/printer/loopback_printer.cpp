// SPDX-License-Identifier: MIT
#include "tests/printer/loopback_printer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace printertest {

// Plays a network printer for the tests: a socket bound to loopback whose one connection is served
// on a thread that the constructor starts. That thread alone fills bytes_ and saw_end_, and
// received() joins it before handing out the bytes, so saw_end() is settled only after received().
// The destructor writes to the wake pipe to end a wait in progress, joins, and only then closes
// the descriptors the thread was using.
LoopbackPrinter::LoopbackPrinter(Behaviour behaviour, std::size_t reset_after, bool ipv6)
    : behaviour_(behaviour), reset_after_(reset_after), ipv6_(ipv6) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || pipe(wake_) != 0) return;
  if (behaviour != Behaviour::read_all) {
    // Inherited by the accepted socket: the window fills soon, so the
    // sender is still sending when the printer stalls or resets.
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  // The port field stays zero, so the kernel picks a free port at bind and getsockname reads it
  // back.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return;
  }
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // Set only once all the steps above have worked, since ok() tests nothing else. The thread
  // starts last because it reads this and wake_.
  listener_ = fd;
  thread_ = std::thread([this] { serve(); });
}

LoopbackPrinter::~LoopbackPrinter() {
  // Nothing reads this byte out of the pipe, so every later poll sees it too.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (const int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

std::string LoopbackPrinter::url() const {
  return std::string("socket://") + (ipv6_ ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port_);
}

std::string LoopbackPrinter::received() {
  if (thread_.joinable()) thread_.join();
  return bytes_;
}

void LoopbackPrinter::serve() {
  // Every wait also watches the wake pipe, so that a test that failed
  // half-way never leaves this thread blocked.
  const auto wait_for = [this](int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    return poll(p, 2, 60'000) > 0 && (p[1].revents & POLLIN) == 0;
  };
  if (!wait_for(listener_)) return;
  const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return;
  if (behaviour_ == Behaviour::stall) {
    pollfd p{wake_[0], POLLIN, 0};
    poll(&p, 1, 60'000);
    close(connection);
    return;
  }
  char buffer[65536];
  for (int reads = 0; reads < 100'000 && wait_for(connection); ++reads) {
    std::size_t room = sizeof buffer;
    // With a limit of 1000 and 600 bytes already read, the next read takes at most 400, so the
    // total never passes the limit.
    if (behaviour_ == Behaviour::reset) room = std::min(room, reset_after_ - bytes_.size());
    const ssize_t n = read(connection, buffer, room);
    if (n <= 0) {
      // Zero is the sender's orderly close; a read error leaves this false.
      saw_end_ = n == 0;
      break;
    }
    bytes_.append(buffer, static_cast<std::size_t>(n));
    if (behaviour_ == Behaviour::reset && bytes_.size() >= reset_after_) {
      const linger now{1, 0};  // close with a reset, not an orderly end
      setsockopt(connection, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      break;
    }
  }
  close(connection);
}

}  // namespace printertest
