// Line operations shared by the XMODEM engines (see xmodem_link.h).
#include "kits/serial/xmodem_link.h"

#include <cstdarg>
#include <cstdio>

#include "kits/serial/xmodem_frame.h"

namespace xmodem {
namespace {

// A purge gives up after this many bytes even if the line never falls silent.
constexpr int kPurgeLimit = 2 * kRxRingSize;
constexpr int16_t kStuckTicks = 10 * kSecond;

// Faults that mean the port is gone: waiting longer cannot help.
bool port_gone(int16_t v) { return v == kPortNotOpen || v == kPortBadNumber; }

}  // namespace

void show(Link& link, const char* format, ...) {
  if (link.status == nullptr) return;
  char text[kStatusSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  link.status(text);
}

bool keyboard_check(Link& link) {
  if (link.idle != nullptr) link.idle(&link);
  while (kbd_hit()) {
    if (kbd_read() == link.abort_key) {
      link.result = kXferAborted;
      show(link, "User hit abort key");
      return false;
    }
  }
  return true;
}

int16_t read_byte(Link& link, int16_t ticks) {
  int16_t v = port_getc(link.port);
  if (v >= 0) return v;
  const uint32_t start = tick_count();
  for (;;) {
    if (port_gone(v)) {
      link.result = v;
      return kStopped;
    }
    if (v != kPortNoByte) return kLineFault;
    if (static_cast<int32_t>(tick_count() - start) >= ticks) break;
    if (!keyboard_check(link)) return kStopped;
    v = port_getc_wait(link.port, 1);
    if (v >= 0) return v;
  }
  // Silence: worth a look at the carrier before anyone waits again.
  if (port_line_status(link.port, 0, 7) == 0) {
    link.result = kXferCarrierLost;
    show(link, "Carrier lost");
    return kStopped;
  }
  return kTimedOut;
}

bool purge(Link& link) {
  for (int n = 0; n < kPurgeLimit; ++n) {
    const int16_t v = read_byte(link, kSecond);
    if (v == kStopped) return false;
    if (v == kTimedOut) return true;
  }
  return true;
}

bool put_byte(Link& link, uint8_t byte) {
  uint32_t since = tick_count();
  int16_t free_before = port_tx_free(link.port);
  for (;;) {
    const int16_t r = port_putc(link.port, byte);
    if (r == 0) return true;
    if (r != kPortTxFull) {
      link.result = r;
      return false;
    }
    // Back-pressure: wait while the ring drains, but not on a dead line.
    const int16_t free_now = port_tx_free(link.port);
    if (free_now != free_before) {
      free_before = free_now;
      since = tick_count();
    } else if (static_cast<int32_t>(tick_count() - since) >= kStuckTicks) {
      link.result = kXferLineStuck;
      show(link, "Transmitter stalled");
      return false;
    }
    if (!keyboard_check(link)) return false;
    ticks_wait(1);
  }
}

void cancel(Link& link) {
  for (int i = 0; i < 10; ++i) port_putc(link.port, kCan);
  for (int i = 0; i < 10; ++i) port_putc(link.port, kBs);
}

}  // namespace xmodem
