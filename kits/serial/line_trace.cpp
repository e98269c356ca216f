// SPDX-License-Identifier: MIT
// The line trace: entries built in fixed buffers and written straight to a
// non-blocking descriptor, one write per entry, so that a trace cut short by
// a crash still holds everything up to its last whole entry.
#include "kits/serial/line_trace.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kits/serial/line_record.h"
#include "kits/serial/line_secrets.h"
#include "kits/serial/recording_format.h"
#include "kits/support/check.h"
#include "kits/support/write_all.h"

namespace {

enum class Direction : uint8_t { none, rx, tx };

constexpr std::size_t kEntrySize = 320;  // stamp, tag, a run or a note, line end
constexpr std::size_t kModemNames = 8;
constexpr std::size_t kMarkSize = 32;  // "<hidden, N bytes>"

struct ModemLevel {
  const char* what = nullptr;
  int level = -1;
};

// Bytes in a row: those held back while they may begin a secret, or a
// hidden line as it was typed.
struct Held {
  std::array<uint8_t, kSecretSize> bytes{};
  std::size_t length = 0;
};

struct LineTrace {
  int fd = -1;
  // The run being gathered: one direction, rendered, and the hidden bytes
  // at its end that are not yet marked in it.
  Direction direction = Direction::none;
  std::array<char, kTraceRunWidth + kMarkSize> run{};
  std::size_t run_used = 0;
  int64_t run_stamp_us = 0;
  long run_hidden = 0;
  // Per direction (rx, tx), the bytes held back while they may still begin
  // a known secret (line_secrets.h).
  std::array<Held, 2> held{};
  // Whether the received text asks for a secret: set by a secret word,
  // cleared by the line that answers it or by other text on a later line.
  SecretWord rx_word;
  bool rx_asks = false;
  bool rx_new_line = false;
  // The transmitted line: whether the next byte begins one, whether the
  // one going out is hidden, its bytes so far (all counted, the first
  // kSecretSize kept) and how far its echo came.
  bool tx_line_start = true;
  bool hiding_line = false;
  Held typed{};
  std::size_t typed_count = 0;
  std::size_t echo_at = 0;
  bool echo_on = false;
  long echo_typed = 0;  // bytes of the echo while the line is typed, not yet marked
  // Bytes of a run that is summarised (a transfer) instead of shown.
  bool summarising = false;
  long summary_rx = 0;
  long summary_tx = 0;
  std::array<ModemLevel, kModemNames> modem{};
  long dropped = 0;            // bytes of entries the file did not take
  bool told_overflow = false;  // the entry that says every byte is hidden
  // The size bound, and what was left out past it.
  int64_t limit = kTraceDefaultLimit;
  int64_t written = 0;
  bool over = false;
  long left_entries = 0;
  int64_t left_rx = 0;
  int64_t left_tx = 0;
  bool exit_hook = false;
};

LineTrace trace;

std::size_t side(Direction d) { return d == Direction::rx ? 0 : 1; }

// A trace or a recording is open: both hide by the engine's rule. The
// engine itself runs always, since the program's own captures mask the
// echoes it finds.
bool watching() { return trace.fd >= 0 || line_record_active() != 0; }

// Whether the engine's decisions become trace entries: a trace is open and,
// past its size bound, a recording still wants them decided in order.
bool rendering() { return trace.fd >= 0 && (!trace.over || line_record_active() != 0); }

// Writes what it can of one entry without blocking; the rest is counted.
void write_entry(const char* text, std::size_t length) {
  if (trace.dropped > 0) {
    char note[64];
    const int n = std::snprintf(note, sizeof note, "(%ld bytes of trace dropped)\n", trace.dropped);
    if (n > 0 && write(trace.fd, note, static_cast<std::size_t>(n)) == n) trace.dropped = 0;
  }
  trace.dropped += static_cast<long>(length - write_counted(trace.fd, text, length));
}

// One whole entry, within the size bound; past it only counted.
void put_entry(const char* text, std::size_t length) {
  if (trace.fd < 0) return;
  if (!trace.over && trace.written + static_cast<int64_t>(length) > trace.limit) trace.over = true;
  if (trace.over) {
    ++trace.left_entries;
    return;
  }
  trace.written += static_cast<int64_t>(length);
  write_entry(text, length);
}

// "    12.345 tag text\n" into `line`, the text cut to what fits; its length.
std::size_t format_entry(char (&line)[kEntrySize], int64_t stamp_us, const char* tag,
                         const char* text, std::size_t text_length) {
  const long long ms = stamp_us / 1000;
  const int n = std::snprintf(line, sizeof line, "%6lld.%03lld %s ", ms / 1000, ms % 1000, tag);
  if (n < 0) return 0;
  std::size_t used = std::min(static_cast<std::size_t>(n), sizeof line - 2);
  const std::size_t room = sizeof line - 1 - used;
  const std::size_t take = text_length < room ? text_length : room;
  std::memcpy(line + used, text, take);
  used += take;
  line[used++] = '\n';
  return used;
}

void entry(int64_t stamp_us, const char* tag, const char* text, std::size_t text_length) {
  char line[kEntrySize];
  const std::size_t used = format_entry(line, stamp_us, tag, text, text_length);
  if (used > 0) put_entry(line, used);
}

void write_run() {
  entry(trace.run_stamp_us, trace.direction == Direction::rx ? "rx" : "tx", trace.run.data(),
        trace.run_used);
  trace.run_used = 0;
}

// The hidden bytes at the end of the run, as one mark in it.
void mark_hidden() {
  if (trace.run_hidden == 0) return;
  char mark[kMarkSize];
  const int n = std::snprintf(mark, sizeof mark, "<hidden, %ld byte%s>", trace.run_hidden,
                              trace.run_hidden == 1 ? "" : "s");
  trace.run_hidden = 0;
  if (n <= 0) return;
  const std::size_t length = std::min(static_cast<std::size_t>(n), sizeof mark - 1);
  if (trace.run_used + length > trace.run.size()) write_run();
  std::memcpy(trace.run.data() + trace.run_used, mark, length);
  trace.run_used += length;
}

void end_run() {
  if (trace.direction == Direction::none) return;
  mark_hidden();
  write_run();
  trace.direction = Direction::none;
}

// Makes the run one of direction `d`, starting a new entry where needed.
void run_of(Direction d, std::size_t room) {
  if (trace.direction == d && trace.run_used + room <= kTraceRunWidth) return;
  end_run();
  trace.direction = d;
  trace.run_stamp_us = line_trace_clock_us();
}

void hide(Direction d, std::size_t count) {
  line_record_decided(d == Direction::tx, true, count);
  if (!rendering()) return;
  run_of(d, kMarkSize);
  trace.run_hidden += static_cast<long>(count);
}

// --- bytes shown, hidden or held ------------------------------------------------

// Appends one byte to the run of `d` as it is shown.
void add_byte(Direction d, uint8_t b) {
  if (!rendering()) return;
  run_of(d, 4 + (trace.run_hidden > 0 ? kMarkSize : 0));
  mark_hidden();
  trace.run_used += recording_render(b, trace.run.data() + trace.run_used);
  // One entry per line: received lines end in LF, sent ones in CR.
  if (b == '\n' || (b == '\r' && d == Direction::tx)) end_run();
}

// A byte that is shown; received text is watched for a secret's prompt.
// What a received byte that is shown tells of a prompt for a secret.
void watch_rx(uint8_t b) {
  if (b > ' ' && b < 0x7F && trace.rx_new_line) {
    trace.rx_new_line = false;
    trace.rx_asks = false;
  }
  if (secret_word_feed(trace.rx_word, b)) trace.rx_asks = true;
  if (b == '\n') trace.rx_new_line = true;
}

void show(Direction d, uint8_t b) {
  line_record_decided(d == Direction::tx, false, 1);
  add_byte(d, b);
  if (d == Direction::tx) {
    if (b == '\r') trace.tx_line_start = true;
    return;
  }
  watch_rx(b);
}

// Holds `b` back behind the bytes of `d` that may begin a secret; hides a
// whole one, shows what can no longer begin one.
void match(Direction d, uint8_t b) {
  Held& h = trace.held[side(d)];
  if (h.length == 0 && !secret_may_begin(b)) {
    show(d, b);
    return;
  }
  SR_CHECK(h.length < h.bytes.size());  // only the beginning of a longer secret is held
  h.bytes[h.length++] = b;
  // At most one byte or one secret leaves the hold per turn.
  for (std::size_t turn = 0; turn <= kSecretSize && h.length > 0; ++turn) {
    const SecretMatch m = secrets_match({h.bytes.data(), h.length});
    if (m.begins_longer) return;  // wait: a longer secret may be coming
    std::size_t out = 1;
    if (m.whole > 0) {
      hide(d, m.whole);
      out = m.whole;
    } else {
      show(d, h.bytes[0]);
    }
    h.length -= out;
    std::memmove(h.bytes.data(), h.bytes.data() + out, h.length);
  }
}

// The echo counted while a hidden line was typed, as hidden received bytes.
void mark_echo() {
  if (trace.echo_typed == 0) return;
  hide(Direction::rx, static_cast<std::size_t>(trace.echo_typed));
  trace.echo_typed = 0;
}

// Bytes still held when the trace stops looking are hidden, to be safe.
void settle_held() {
  mark_echo();
  for (const Direction d : {Direction::rx, Direction::tx}) {
    Held& h = trace.held[side(d)];
    if (h.length > 0) hide(d, h.length);
    h.length = 0;
  }
}

void tx_byte(uint8_t b) {
  if (trace.tx_line_start) {
    trace.tx_line_start = false;
    if (trace.rx_asks || secret_word_is_pin(trace.rx_word)) {
      trace.hiding_line = true;
      trace.typed.length = 0;
      trace.typed_count = 0;
      trace.echo_at = 0;
      trace.echo_on = true;
    }
  }
  if (!trace.hiding_line) {
    match(Direction::tx, b);
    return;
  }
  hide(Direction::tx, 1);
  if (b == '\r') {
    end_run();
    mark_echo();
    trace.hiding_line = false;
    trace.tx_line_start = true;
    trace.rx_asks = false;  // the prompt has had its answer
    trace.rx_word = SecretWord{};
    trace.echo_on = trace.echo_at < trace.typed_count;
    secret_add({trace.typed.bytes.data(), trace.typed.length});
  } else {
    if (trace.typed.length < trace.typed.bytes.size()) trace.typed.bytes[trace.typed.length++] = b;
    ++trace.typed_count;
  }
}

// Whether `b` is the next byte of the far end's echo of the hidden line:
// past the bytes kept of a long line, any byte but a line end is.
bool echoes(uint8_t b) {
  if (trace.echo_at >= trace.typed_count) return false;
  if (trace.echo_at < trace.typed.length) return b == trace.typed.bytes[trace.echo_at];
  return b != '\r' && b != '\n';
}

// Decides one received byte; true when it is the far end's echo of a hidden
// line.
bool rx_byte(uint8_t b) {
  if (trace.echo_on) {
    // The far end's echo of a hidden line, as it is typed or after it.
    if (echoes(b)) {
      ++trace.echo_at;
      // While the line is typed, its echo is counted apart, so that the
      // keystrokes and their echoes make two entries, not one each.
      if (trace.hiding_line) {
        ++trace.echo_typed;
        return true;
      }
      hide(Direction::rx, 1);
      if (!trace.hiding_line && trace.echo_at == trace.typed_count) trace.echo_on = false;
      return true;
    }
    if (!trace.hiding_line) trace.echo_on = false;
  }
  mark_echo();
  match(Direction::rx, b);
  return false;
}

// More secrets than are kept: what is not known cannot be found, so every
// byte of the line is hidden from then on.
void hide_all(Direction d) {
  if (!trace.told_overflow) {
    trace.told_overflow = true;
    settle_held();
    line_trace_note("secrets",
                    "more than the session keeps: every byte of the line is hidden from here on");
  }
  hide(d, 1);
}

// Runs the engine over `bytes`; for received ones, `echoes` (empty, or a
// slot a byte) tells which were an echo. Result: the echoes among them.
std::size_t add_bytes(Direction d, std::span<const uint8_t> bytes, std::span<uint8_t> echoes) {
  SR_CHECK(echoes.empty() || echoes.size() == bytes.size());
  if (watching()) {
    // The recording takes the bytes in the order they crossed; the engine
    // below decides each.
    if (d == Direction::tx) {
      line_record_tx(bytes);
    } else {
      line_record_rx(bytes);
    }
    if (trace.over) {
      (d == Direction::rx ? trace.left_rx : trace.left_tx) += static_cast<int64_t>(bytes.size());
    }
  }
  // Received bytes that nothing shows and that neither hold nor echo a
  // secret take the short way: only their words are watched. Only a sent
  // line adds a secret, so what the store says holds for all of them.
  const bool quiet_rx = d == Direction::rx && !watching() && secrets_overflowed() == 0;
  const bool any_secret = secrets_known();
  std::size_t echoed = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t b = bytes[i];
    bool echo = false;
    if (quiet_rx && !trace.summarising && !trace.echo_on && trace.held[0].length == 0 &&
        !(any_secret && secret_may_begin(b))) {
      watch_rx(b);
    } else if (trace.summarising) {
      // A transfer is recorded whole; the trace only counts it.
      line_record_decided(d == Direction::tx, false, 1);
      (d == Direction::rx ? trace.summary_rx : trace.summary_tx)++;
    } else if (secrets_overflowed() != 0) {
      hide_all(d);
    } else if (d == Direction::tx) {
      tx_byte(b);
    } else {
      echo = rx_byte(b);
    }
    if (!echoes.empty()) echoes[i] = echo ? 1 : 0;
    if (echo) ++echoed;
  }
  return echoed;
}

// The one entry past the size bound: how much was left out.
void write_left_out() {
  if (!trace.over) return;
  char text[kTraceNoteSize];
  const int n =
      std::snprintf(text, sizeof text,
                    "size bound of %lld bytes reached: left out %ld entries, and "
                    "%lld bytes received and %lld sent after it",
                    static_cast<long long>(trace.limit), trace.left_entries,
                    static_cast<long long>(trace.left_rx), static_cast<long long>(trace.left_tx));
  char line[kEntrySize];
  const std::size_t used =
      format_entry(line, line_trace_clock_us(), "limit", text,
                   n > 0 ? std::min(static_cast<std::size_t>(n), sizeof text - 1) : 0);
  if (used > 0) write_entry(line, used);
}

void close_at_exit() { line_trace_close(); }

}  // namespace

int16_t line_trace_open_file(const char* path) {
  const int fd =
      open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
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
  settle_held();
  end_run();
  if (trace.summarising) line_trace_note("summary", "end of trace");
  write_left_out();
  close(trace.fd);
  trace.fd = -1;
}

int16_t line_trace_active() { return watching() ? 1 : 0; }

std::size_t line_trace_rx(std::span<const uint8_t> bytes, std::span<uint8_t> echoes) {
  return add_bytes(Direction::rx, bytes, echoes);
}

void line_trace_tx(std::span<const uint8_t> bytes) { add_bytes(Direction::tx, bytes, {}); }

void line_trace_line_opened() {
  settle_held();
  end_run();
  trace.rx_word = SecretWord{};
  trace.rx_asks = false;
  trace.rx_new_line = false;
  trace.tx_line_start = true;
  trace.hiding_line = false;
  trace.typed.length = 0;
  trace.typed_count = 0;
  trace.echo_at = 0;
  trace.echo_on = false;
  trace.echo_typed = 0;
}

void line_trace_modem(const char* what, int level) {
  if (!watching() || what == nullptr) return;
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
  line_record_modem(what, level);
  if (trace.fd < 0) return;
  end_run();
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%s %d", what, level);
  entry(line_trace_clock_us(), "modem", text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void line_trace_note(const char* tag, const char* text) {
  if (!watching()) return;
  char body[kTraceNoteSize + 48];
  int n = std::snprintf(body, sizeof body, "%.*s", static_cast<int>(kTraceNoteSize - 1),
                        text != nullptr ? text : "");
  if (n < 0) n = 0;
  if (static_cast<std::size_t>(n) >= sizeof body) n = static_cast<int>(sizeof body - 1);
  secrets_mask(body);
  n = static_cast<int>(std::strlen(body));
  if (tag != nullptr && std::strcmp(tag, "script") == 0) line_record_script_line(body);
  if (trace.fd < 0) return;
  end_run();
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

void line_trace_note_port_refused(const char* port, const char* reason) {
  if (trace.fd < 0) return;
  char text[kTraceNoteSize];
  std::snprintf(text, sizeof text, "serial port %s: %s", port != nullptr ? port : "",
                reason != nullptr ? reason : "");
  line_trace_note("refused", text);
}

void line_trace_summarise(int on) {
  if (on != 0) {
    settle_held();
    end_run();
  }
  // What follows a transfer starts a line of its own.
  trace.hiding_line = false;
  trace.echo_on = false;
  trace.tx_line_start = true;
  trace.summarising = on != 0;
}

void line_trace_limit(int64_t bytes) {
  if (bytes > 0) trace.limit = bytes;
}

std::size_t line_trace_render(std::span<const uint8_t> bytes, char* out, std::size_t room) {
  if (room == 0) return 0;
  std::size_t used = 0;
  char one[4];
  for (const uint8_t b : bytes) {
    const std::size_t n = recording_render(b, one);
    if (used + n >= room) break;
    std::memcpy(out + used, one, n);
    used += n;
  }
  out[used] = 0;
  return used;
}
