// SPDX-License-Identifier: MIT
// port_puts over the port model's port_write; the Linux and the simulated
// kits both compile it with the model.
#include <array>
#include <cstddef>
#include <cstdint>

#include "kits/serial/serial_kit.h"

namespace {

// The text and its terminator are handed over together, so that a command
// line leaves in one write; a longer text goes in pieces of this size.
constexpr std::size_t kPiece = 256;

// Queues the gathered bytes; as many port_putc calls would: the count so
// far, or the failure of the first byte refused.
int16_t put_piece(int16_t port, const std::array<uint8_t, kPiece>& piece, std::size_t n,
                  int16_t& count) {
  if (n == 0) return 0;
  const int16_t r = port_write(port, piece.data(), static_cast<int16_t>(n));
  if (r < 0) return r;
  count = static_cast<int16_t>(count + r);
  return static_cast<std::size_t>(r) < n ? kPortTxFull : 0;
}

}  // namespace

int16_t port_puts(int16_t port, const char* text, int16_t terminator) {
  std::array<uint8_t, kPiece> piece{};
  std::size_t n = 0;
  int16_t count = 0;
  const auto add = [&](uint8_t b) -> int16_t {
    if (n == piece.size()) {
      const int16_t r = put_piece(port, piece, n, count);
      n = 0;
      if (r != 0) return r;
    }
    piece[n++] = b;
    return 0;
  };
  for (const char* p = text; *p; ++p) {
    if (const int16_t r = add(static_cast<uint8_t>(*p))) return r;
  }
  if (terminator == -2) {
    for (const uint8_t c : {uint8_t{'\r'}, uint8_t{'\n'}}) {
      if (const int16_t r = add(c)) return r;
    }
  } else if (terminator >= 0 && terminator <= 255) {
    if (const int16_t r = add(static_cast<uint8_t>(terminator))) return r;
  }
  if (const int16_t r = put_piece(port, piece, n, count)) return r;
  return count;
}
