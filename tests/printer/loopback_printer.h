// SPDX-License-Identifier: MIT
// A network printer on loopback for the printer tests: a listener on a port
// of its own that takes one connection and reads it as told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace printertest {

enum class Behaviour {
  read_all,  // reads to the end of the stream, then closes
  stall,     // takes the connection and never reads (a tiny receive window)
  reset,     // reads `reset_after` bytes, then resets the connection (a tiny window too)
};

class LoopbackPrinter {
 public:
  // Listens on 127.0.0.1 (or ::1 when `ipv6`); ok() tells whether it could.
  explicit LoopbackPrinter(Behaviour behaviour, std::size_t reset_after = 0, bool ipv6 = false);
  ~LoopbackPrinter();
  bool ok() const { return listener_ >= 0; }
  uint16_t port() const { return port_; }
  // The link target that names it: socket://127.0.0.1:PORT or socket://[::1]:PORT.
  std::string url() const;
  // Waits until the connection is over (read to its end, or reset), then
  // gives what was read and whether the stream ended with a close.
  std::string received();
  bool saw_end() const { return saw_end_; }

 private:
  void serve();
  Behaviour behaviour_;
  std::size_t reset_after_;
  bool ipv6_;
  int listener_ = -1;
  uint16_t port_ = 0;
  int wake_[2] = {-1, -1};  // written by the destructor: a stalled listener lets go
  std::string bytes_;
  bool saw_end_ = false;
  std::thread thread_;
};

}  // namespace printertest
