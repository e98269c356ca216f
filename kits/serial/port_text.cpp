// SPDX-License-Identifier: MIT
// port_puts over the port model's port_putc; the Linux and the simulated
// kits both compile it with the model.
#include "kits/serial/serial_kit.h"

int16_t port_puts(int16_t port, const char* text, int16_t terminator) {
  int16_t count = 0;
  for (const char* p = text; *p; ++p) {
    const int16_t r = port_putc(port, static_cast<uint8_t>(*p));
    if (r != 0) return r;
    ++count;
  }
  if (terminator == -2) {
    for (const char c : {'\r', '\n'}) {
      const int16_t r = port_putc(port, c);
      if (r != 0) return r;
      ++count;
    }
  } else if (terminator >= 0 && terminator <= 255) {
    const int16_t r = port_putc(port, terminator);
    if (r != 0) return r;
    ++count;
  }
  return count;
}
