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

// Works from the kernel's own bookkeeping: free_port binds to port 0 on loopback and reads back
// the number the kernel picked, and listening looks for a port in the kernel's table of IPv4 TCP
// sockets.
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

bool listening(uint16_t port) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X ", port);
  std::ifstream tcp("/proc/net/tcp");
  for (std::string line; std::getline(tcp, line);) {
    // State 0A is LISTEN; port 8080, for example, is sought as ":1F90 ".
    if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
  }
  return false;
}

}  // namespace testsupport
