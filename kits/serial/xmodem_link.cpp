// SPDX-License-Identifier: MIT
// Line operations shared by the XMODEM engines (see xmodem_link.h).
#include "kits/serial/xmodem_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>

#include "kits/serial/xmodem_frame.h"

namespace xmodem {
namespace {

// A purge gives up after this many bytes even if the line never falls silent.
constexpr int kPurgeLimit = 2 * kRxRingSize;

// Faults that mean the port is gone: waiting longer cannot help.
bool port_gone(int16_t v) { return v == kPortNotOpen || v == kPortBadNumber; }

}  // namespace

void show_status(XferStatusFn status, const char* format, va_list args) {
  if (status == nullptr) return;
  char text[kStatusSize];
  std::vsnprintf(text, sizeof text, format, args);
  status(text);
}

bool abort_requested(XferIdleFn idle, void* context, int16_t abort_key) {
  if (idle != nullptr) idle(context);
  while (kbd_hit()) {
    if (kbd_read() == abort_key) return true;
  }
  return stop_requested() != 0;
}

bool far_end_cancels(int16_t& last, int16_t v) {
  const bool twice = v == kCan && last == kCan;
  last = v;
  return twice;
}

bool drop_waiting(int16_t port, int16_t& last) {
  for (int n = 0; n < kPurgeLimit; ++n) {
    const int16_t v = port_getc(port);
    if (v < 0) break;
    if (far_end_cancels(last, v)) return true;
  }
  return false;
}

Drain drain_line(int16_t port, int16_t ticks, bool (*check)(void* context), void* context,
                 int16_t& last) {
  for (int n = 0; n < kPurgeLimit; ++n) {
    const int16_t v = port_getc_wait(port, ticks);
    if (v < 0) break;
    if (far_end_cancels(last, v)) return Drain::cancelled;
    if (!check(context)) return Drain::stopped;
  }
  return Drain::quiet;
}

std::FILE* open_for_sending(const char* file_name) {
  // Not blocking, so that a FIFO is seen for what it is before anyone waits.
  const int fd = open(file_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  const int flags = fcntl(fd, F_GETFL);
  std::FILE* file = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
    file = fdopen(fd, "rb");
  if (file == nullptr) close(fd);
  return file;
}

TxWait wait_tx_empty(int16_t port, bool (*check)(void* context), void* context, int16_t& last) {
  // Mostly the frame has left by the first look (which sends it): then the
  // program goes straight on to wait for the answer, and the far end's side
  // of the exchange is not kept waiting behind more calls here.
  if (port_query(port, kQueryTxEmpty) != 0) return TxWait::empty;
  int16_t free_before = port_tx_free(port);
  uint32_t moved = tick_count();  // the last byte that left
  uint32_t unheld = moved;        // ... or the end of the last hold
  do {
    if (!check(context)) return TxWait::stopped;
    if (!carrier_present(port)) return TxWait::carrier_lost;
    const uint32_t now = tick_count();
    const int16_t free_now = port_tx_free(port);
    if (free_now != free_before) {
      free_before = free_now;
      moved = unheld = now;
      continue;
    }
    const bool held = port_query(port, kQueryTxEnabled) == 0 || cts_held(port) ||
                      port_query(port, kQueryXoffHeld) == 1;
    if (held) {
      // The far end cannot have the whole frame yet: whatever it sends
      // meanwhile (NAKs on its own time-outs, say) answers an older copy
      // and is dropped, all but its giving up.
      if (drop_waiting(port, last)) return TxWait::cancelled;
      unheld = now;
    }
    if (static_cast<int32_t>(now - moved) >= kHoldTicks ||
        static_cast<int32_t>(now - unheld) >= kStallTicks)
      return TxWait::stalled;
  } while (port_query(port, kQueryTxEmpty) == 0);
  return TxWait::empty;
}

void show(Link& link, const char* format, ...) {
  va_list args;
  va_start(args, format);
  show_status(link.status, format, args);
  va_end(args);
}

bool keyboard_check(Link& link) {
  if (!abort_requested(link.idle, &link, link.abort_key)) return true;
  link.result = kXferAborted;
  show(link, "User hit abort key");
  return false;
}

namespace {

// read_byte's wait, given what a first look at the ring found (`v`, as
// port_getc gives it).
int16_t wait_byte(Link& link, int16_t ticks, int16_t v) {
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
  if (!carrier_present(link.port)) {
    link.result = kXferCarrierLost;
    show(link, "Carrier lost");
    return kStopped;
  }
  return kTimedOut;
}

}  // namespace

int16_t read_byte(Link& link, int16_t ticks) {
  if (stop_requested() && !keyboard_check(link)) return kStopped;
  return wait_byte(link, ticks, port_getc(link.port));
}

int16_t read_run(Link& link, uint8_t* out, int16_t most, int16_t ticks) {
  if (stop_requested() && !keyboard_check(link)) return kStopped;
  const int16_t n = port_read(link.port, out, most, -1);
  if (n > 0) return n;
  // Nothing waits (or a fault is due): one byte, as read_byte waits for it.
  const int16_t v = wait_byte(link, ticks, n);
  if (v < 0) return v;
  out[0] = static_cast<uint8_t>(v);
  return 1;
}

namespace {

bool purge_watching(Link& link, int16_t* last) {
  for (int n = 0; n < kPurgeLimit; ++n) {
    const int16_t v = read_byte(link, kSecond);
    if (v == kStopped) return false;
    if (v == kTimedOut) return true;
    if (last != nullptr && v >= 0 && far_end_cancels(*last, v)) {
      link.result = kXferCancelled;
      show(link, "Remote end sent cancel code");
      return false;
    }
  }
  return true;
}

}  // namespace

bool purge(Link& link) { return purge_watching(link, nullptr); }

bool purge(Link& link, int16_t& last) { return purge_watching(link, &last); }

bool put_bytes(Link& link, const uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  bool refused = false;  // the ring has refused since the last byte went in
  uint32_t since = 0;
  int16_t free_before = 0;
  while (done < n) {
    const std::size_t part = std::min<std::size_t>(n - done, kTxRingSize);
    const int16_t r = port_write(link.port, data + done, static_cast<int16_t>(part));
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      refused = false;
      continue;
    }
    if (r != kPortTxFull && r != 0) {
      link.result = r;
      return false;
    }
    // Back-pressure: wait while the ring drains, but not on a dead line.
    if (!refused) {
      refused = true;
      since = tick_count();
      free_before = port_tx_free(link.port);
    } else if (const int16_t free_now = port_tx_free(link.port); free_now != free_before) {
      free_before = free_now;
      since = tick_count();
    } else if (static_cast<int32_t>(tick_count() - since) >= kStallTicks) {
      link.result = kXferLineStuck;
      show(link, "Transmitter stalled");
      return false;
    }
    if (!keyboard_check(link)) return false;
    ticks_wait(1);
  }
  return true;
}

bool put_byte(Link& link, uint8_t byte) { return put_bytes(link, &byte, 1); }

bool wait_sent(Link& link, int16_t& last) {
  const auto check = [](void* context) { return keyboard_check(*static_cast<Link*>(context)); };
  switch (wait_tx_empty(link.port, check, &link, last)) {
    case TxWait::empty: return true;
    case TxWait::stopped: return false;
    case TxWait::stalled:
      link.result = kXferLineStuck;
      show(link, "Transmitter stalled");
      return false;
    case TxWait::carrier_lost:
      link.result = kXferCarrierLost;
      show(link, "Carrier lost");
      return false;
    case TxWait::cancelled:
      link.result = kXferCancelled;
      show(link, "Remote end sent cancel code");
      return false;
  }
  return false;
}

void cancel(Link& link) {
  // One write, now: the engine returns without another kit call.
  std::array<uint8_t, 20> text{};
  std::fill_n(text.begin(), 10, kCan);
  std::fill_n(text.begin() + 10, 10, kBs);
  port_write(link.port, text.data(), static_cast<int16_t>(text.size()));
}

void drop_held_output(int16_t port, bool stuck) {
  if (port_query(port, kQueryTxEmpty) != 0) return;
  if (stuck || port_query(port, kQueryTxEnabled) == 0) port_flush(port, 2);
}

}  // namespace xmodem
