// The line trace: entries built in fixed buffers and written straight to a
// non-blocking descriptor, one write per entry, so that a trace cut short by
// a crash still holds everything up to its last whole entry.
#include "kits/serial/line_trace.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Direction : uint8_t { none, rx, tx };

constexpr std::size_t kEntrySize = 320;  // stamp, tag, a run or a note, line end
constexpr std::size_t kModemNames = 8;

struct ModemLevel {
  const char* what = nullptr;
  int level = -1;
};

struct LineTrace {
  int fd = -1;
  // The run being gathered: one direction, rendered.
  Direction direction = Direction::none;
  std::array<char, kTraceRunWidth + 8> run{};
  std::size_t run_used = 0;
  int64_t run_stamp_us = 0;
  // A hidden transmitted line: armed, then counting until its CR.
  bool hide_armed = false;
  bool hiding = false;
  long hidden_bytes = 0;
  // Bytes of a run that is summarised (a transfer) instead of shown.
  bool summarising = false;
  long summary_rx = 0;
  long summary_tx = 0;
  std::array<ModemLevel, kModemNames> modem{};
  long dropped = 0;  // bytes of entries the file did not take
  bool exit_hook = false;
};

LineTrace trace;

// Writes one whole entry without blocking; what cannot go is counted.
void put_entry(const char* text, std::size_t length) {
  if (trace.fd < 0) return;
  if (trace.dropped > 0) {
    char note[64];
    const int n = std::snprintf(note, sizeof note, "(%ld bytes of trace dropped)\n", trace.dropped);
    if (n > 0 && write(trace.fd, note, static_cast<std::size_t>(n)) == n) trace.dropped = 0;
  }
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = write(trace.fd, text + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    trace.dropped += static_cast<long>(length - done);
    return;
  }
}

// "    12.345 tag text\n" into one entry, the text cut to what fits.
void entry(int64_t stamp_us, const char* tag, const char* text, std::size_t text_length) {
  char line[kEntrySize];
  const long long ms = stamp_us / 1000;
  int n = std::snprintf(line, sizeof line, "%6lld.%03lld %s ", ms / 1000, ms % 1000, tag);
  if (n < 0) return;
  std::size_t used = static_cast<std::size_t>(n);
  const std::size_t room = sizeof line - 1 - used;
  const std::size_t take = text_length < room ? text_length : room;
  std::memcpy(line + used, text, take);
  used += take;
  line[used++] = '\n';
  put_entry(line, used);
}

void end_run() {
  if (trace.direction == Direction::none) return;
  entry(trace.run_stamp_us, trace.direction == Direction::rx ? "rx" : "tx", trace.run.data(),
        trace.run_used);
  trace.direction = Direction::none;
  trace.run_used = 0;
}

void end_hidden() {
  if (!trace.hiding) return;
  char text[48];
  const int n = std::snprintf(text, sizeof text, "<hidden, %ld bytes>", trace.hidden_bytes);
  end_run();
  entry(line_trace_clock_us(), "tx", text, n > 0 ? static_cast<std::size_t>(n) : 0);
  trace.hiding = false;
  trace.hidden_bytes = 0;
}

// Appends one byte to the run of `d`, starting a new entry where needed.
void add_byte(Direction d, uint8_t b) {
  if (trace.direction != d || trace.run_used + 4 > kTraceRunWidth) {
    end_run();
    trace.direction = d;
    trace.run_stamp_us = line_trace_clock_us();
  }
  if (b >= 0x20 && b < 0x7F && b != '<') {
    trace.run[trace.run_used++] = static_cast<char>(b);
  } else {
    static constexpr char kHex[] = "0123456789ABCDEF";
    trace.run[trace.run_used++] = '<';
    trace.run[trace.run_used++] = kHex[b >> 4];
    trace.run[trace.run_used++] = kHex[b & 15];
    trace.run[trace.run_used++] = '>';
  }
  // One entry per line: received lines end in LF, sent ones in CR.
  if (b == '\n' || (b == '\r' && d == Direction::tx)) end_run();
}

void add_bytes(Direction d, std::span<const uint8_t> bytes) {
  if (trace.fd < 0) return;
  for (const uint8_t b : bytes) {
    if (trace.summarising) {
      (d == Direction::rx ? trace.summary_rx : trace.summary_tx)++;
      continue;
    }
    if (d == Direction::tx && (trace.hiding || trace.hide_armed)) {
      end_run();
      trace.hide_armed = false;
      trace.hiding = true;
      ++trace.hidden_bytes;
      if (b == '\r') end_hidden();
      continue;
    }
    add_byte(d, b);
  }
}

void close_at_exit() { line_trace_close(); }

}  // namespace

int16_t line_trace_open_file(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return static_cast<int16_t>(-errno);
  return line_trace_open(fd);
}

int16_t line_trace_open(int fd) {
  if (fd < 0) return -EBADF;
  line_trace_close();
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const bool hooked = trace.exit_hook;
  trace = LineTrace{};
  trace.fd = fd;
  trace.exit_hook = true;
  if (!hooked) std::atexit(close_at_exit);
  return 0;
}

void line_trace_close() {
  if (trace.fd < 0) return;
  end_hidden();
  end_run();
  if (trace.summarising) line_trace_note("summary", "end of trace");
  close(trace.fd);
  trace.fd = -1;
}

int16_t line_trace_active() { return trace.fd >= 0 ? 1 : 0; }

void line_trace_rx(std::span<const uint8_t> bytes) { add_bytes(Direction::rx, bytes); }

void line_trace_tx(std::span<const uint8_t> bytes) { add_bytes(Direction::tx, bytes); }

void line_trace_modem(const char* what, int level) {
  if (trace.fd < 0 || what == nullptr) return;
  level = level != 0 ? 1 : 0;
  ModemLevel* slot = nullptr;
  for (ModemLevel& m : trace.modem) {
    if (m.what != nullptr && std::strcmp(m.what, what) == 0) {
      slot = &m;
      break;
    }
    if (m.what == nullptr && slot == nullptr) slot = &m;
  }
  if (slot == nullptr) return;  // more names than slots: a programmer error, not worth a trace
  if (slot->what != nullptr && std::strcmp(slot->what, what) == 0 && slot->level == level) return;
  slot->what = what;
  slot->level = level;
  end_run();
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%s %d", what, level);
  entry(line_trace_clock_us(), "modem", text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void line_trace_note(const char* tag, const char* text) {
  if (trace.fd < 0) return;
  end_run();
  char body[kTraceNoteSize + 48];
  int n = std::snprintf(body, sizeof body, "%.*s", static_cast<int>(kTraceNoteSize - 1),
                        text != nullptr ? text : "");
  if (n < 0) n = 0;
  if (static_cast<std::size_t>(n) >= sizeof body) n = static_cast<int>(sizeof body - 1);
  if (trace.summarising && (trace.summary_rx > 0 || trace.summary_tx > 0)) {
    // The bytes since the last note of a summarised stretch, counted.
    const int m = std::snprintf(body + n, sizeof body - static_cast<std::size_t>(n),
                                " (rx %ld, tx %ld bytes)", trace.summary_rx, trace.summary_tx);
    if (m > 0) n = std::min(n + m, static_cast<int>(sizeof body - 1));
    trace.summary_rx = 0;
    trace.summary_tx = 0;
  }
  entry(line_trace_clock_us(), tag, body, static_cast<std::size_t>(n));
}

void line_trace_summarise(int on) {
  if (trace.fd < 0) return;
  if (on != 0) {
    end_hidden();
    end_run();
  }
  trace.summarising = on != 0;
}

void line_trace_hide_next_tx_line() {
  if (trace.fd < 0) return;
  trace.hide_armed = true;
}
