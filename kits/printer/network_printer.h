// SPDX-License-Identifier: MIT
// Network printers for the printer port (private to kits/printer): the raw
// printing port of a printer or print server, a TCP connection that takes
// the same bytes a printer device would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Where a link's target text points: socket://HOST[:PORT], HOST a name, an
// IPv4 address or an IPv6 address in brackets; PORT 1..65535, 9100 when left
// out. Nothing else may follow.
struct NetworkPrinterAddress {
  char host[256] = {};
  uint16_t port = 9100;
};

// Fills `address` from `target`. Returns 0; 1 when the text is no
// socket:// address at all (so the link is a device's); -1 when it is one
// but malformed or too long.
int16_t network_printer_parse(std::string_view target, NetworkPrinterAddress& address);

// Connects within `timeout_ms`, trying each address the host has. Returns a
// non-blocking socket, or -1 (not reachable) with the cause in `error`: a
// getaddrinfo code (negative) when the host cannot be looked up, else the
// errno of the last attempt (ECONNREFUSED, ETIMEDOUT for no answer in time).
int network_printer_connect(const NetworkPrinterAddress& address, int timeout_ms, int& error);

// How a write or the end of a connection went.
inline constexpr int16_t kNetSent = 0;
inline constexpr int16_t kNetTimedOut = 1;  // the printer took nothing for timeout_ms
inline constexpr int16_t kNetFailed = -1;   // reset, or any other error

// Sends all of `bytes`, waiting at most `timeout_ms` at a time for the
// printer to take more.
int16_t network_printer_send(int fd, std::span<const std::byte> bytes, int timeout_ms);

// Ends the stream: no more bytes, then waits until the printer has taken
// every byte sent (its end acknowledged them all, or it closed its side),
// giving up after `timeout_ms` without progress. The caller closes `fd`.
int16_t network_printer_finish(int fd, int timeout_ms);
