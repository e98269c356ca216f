// SPDX-License-Identifier: MIT
// The recording: bytes queued in the order they crossed until the trace's
// engine has decided each, then gathered into records and written with
// plain blocking writes (a regular file the program created), the check sum
// kept as they go.
#include "kits/serial/line_record.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kits/serial/line_trace.h"
#include "kits/serial/recording_format.h"
#include "kits/support/write_all.h"

namespace {

// A run of the same kind is cut into a new record after this much silence,
// so that the replay keeps the gaps.
constexpr int64_t kGapUs = 50'000;
constexpr std::size_t kQueueSize = 4096;
constexpr std::size_t kMarks = 8;
constexpr std::size_t kMarkSize = kTraceNoteSize;
// Room kept at the size bound for the end record.
constexpr int64_t kEndRoom = 64;

enum class Side : uint8_t { rx, tx, modem, mark };
enum class State : uint8_t { open, shown, hidden };

struct Queued {
  int64_t us = 0;
  uint8_t byte = 0;  // a byte; modem: the name's index and the level; mark: its slot
  Side side = Side::rx;
  State state = State::open;
};

enum class RunKind : uint8_t { none, rx, tx, rx_secret, tx_secret };

struct Mark {
  int32_t number = 0;
  std::array<char, kMarkSize> text{};
};

struct LineRecord {
  int fd = -1;
  int64_t start_us = 0;
  uint32_t crc = 0;
  int64_t written = 0;
  int64_t limit = kRecordingDefaultLimit;
  bool over = false;
  bool failed = false;
  // Crossed, in order: queue[head..tail) (sequence numbers), and per
  // direction the first one not yet decided.
  std::array<Queued, kQueueSize> queue{};
  uint64_t head = 0;
  uint64_t tail = 0;
  std::array<uint64_t, 2> undecided{};
  // Decisions owed to bytes that were let go undecided (the queue was full).
  std::array<std::size_t, 2> forced{};
  std::array<Mark, kMarks> marks{};
  std::size_t next_mark = 0;
  int32_t line_number = 0;
  // The record being gathered.
  RunKind run = RunKind::none;
  int64_t run_us = 0;
  int64_t last_us = 0;
  std::array<char, kRecordingRunWidth + 8> text{};
  std::size_t text_used = 0;
  long secret_bytes = 0;
  bool line_ended = false;
  bool exit_hook = false;
};

LineRecord rec;

constexpr std::array<const char*, 3> kModemNames = {"DTR", "RTS", "DCD"};

void write_bytes(const char* data, std::size_t n) {
  if (rec.failed) return;
  errno = 0;
  if (write_counted(rec.fd, data, n) < n) {
    // A write that took nothing and said nothing counts as an I/O error.
    const int error = errno != 0 && errno != EINTR ? errno : EIO;
    // The recording stops here; with no end record it is refused, not
    // replayed as if whole.
    std::fprintf(stderr, "sessionrun: the recording could not be written (%s); it stops here\n",
                 std::strerror(error));
    rec.failed = true;
    return;
  }
  rec.crc = recording_crc(rec.crc, {reinterpret_cast<const uint8_t*>(data), n});
  rec.written += static_cast<int64_t>(n);
}

// "S.UUUUUU " in `out`; its length.
std::size_t stamp(char* out, std::size_t room, int64_t us) {
  us = std::max<int64_t>(0, us - rec.start_us);
  const int n = std::snprintf(out, room, "%lld.%06lld ", static_cast<long long>(us / 1'000'000),
                              static_cast<long long>(us % 1'000'000));
  return n > 0 ? std::min(static_cast<std::size_t>(n), room - 1) : 0;
}

// The end record: its check sum covers every byte before its own digits.
void write_end(const char* how) {
  char line[64];
  std::size_t used = stamp(line, sizeof line, rec.last_us);
  int n = std::snprintf(line + used, sizeof line - used, "end %s ", how);
  if (n > 0) used += std::min(static_cast<std::size_t>(n), sizeof line - used - 1);
  const uint32_t crc = recording_crc(rec.crc, {reinterpret_cast<const uint8_t*>(line), used});
  n = std::snprintf(line + used, sizeof line - used, "%08x\n", static_cast<unsigned>(crc));
  if (n > 0) used += std::min(static_cast<std::size_t>(n), sizeof line - used - 1);
  write_bytes(line, used);
}

// One record line, within the size bound: past it the recording ends, cut.
void put_record(int64_t us, const char* body, std::size_t length) {
  if (rec.over || rec.failed) return;
  char line[kRecordingLineSize];
  std::size_t used = stamp(line, sizeof line, us);
  length = std::min(length, sizeof line - 1 - used);
  std::memcpy(line + used, body, length);
  used += length;
  line[used++] = '\n';
  if (rec.written + static_cast<int64_t>(used) + kEndRoom > rec.limit) {
    rec.over = true;
    write_end("cut");
    return;
  }
  rec.last_us = std::max(rec.last_us, us);
  write_bytes(line, used);
}

void end_run() {
  if (rec.run == RunKind::none) return;
  char body[kRecordingRunWidth + 32];
  int n = 0;
  switch (rec.run) {
    case RunKind::rx:
    case RunKind::tx:
      n = std::snprintf(body, sizeof body, "%s %.*s", rec.run == RunKind::rx ? "rx" : "tx",
                        static_cast<int>(rec.text_used), rec.text.data());
      break;
    case RunKind::rx_secret:
    case RunKind::tx_secret:
      n = std::snprintf(body, sizeof body, "%s-secret %ld",
                        rec.run == RunKind::rx_secret ? "rx" : "tx", rec.secret_bytes);
      break;
    case RunKind::none: break;
  }
  if (n > 0) put_record(rec.run_us, body, std::min(static_cast<std::size_t>(n), sizeof body - 1));
  rec.run = RunKind::none;
  rec.text_used = 0;
  rec.secret_bytes = 0;
  rec.line_ended = false;
}

void add_byte(const Queued& q) {
  const bool tx = q.side == Side::tx;
  // A line end is no secret: it stays, so the replay knows where a hidden
  // line ends.
  const bool hidden = q.state == State::hidden && q.byte != '\r' && q.byte != '\n';
  const RunKind kind =
      hidden ? (tx ? RunKind::tx_secret : RunKind::rx_secret) : (tx ? RunKind::tx : RunKind::rx);
  if (rec.run != kind || rec.line_ended ||
      (!hidden && (q.us - rec.last_us > kGapUs || rec.text_used + 4 > kRecordingRunWidth))) {
    end_run();
  }
  if (rec.run == RunKind::none) {
    rec.run = kind;
    rec.run_us = q.us;
  }
  rec.last_us = std::max(rec.last_us, q.us);
  if (hidden) {
    ++rec.secret_bytes;
    return;
  }
  rec.text_used += recording_render(q.byte, rec.text.data() + rec.text_used);
  rec.line_ended = q.byte == (tx ? '\r' : '\n');
}

void add_other(const Queued& q) {
  end_run();
  char body[kMarkSize + 32];
  int n = 0;
  if (q.side == Side::modem) {
    n = std::snprintf(body, sizeof body, "modem %s %d", kModemNames[(q.byte >> 1) % 3], q.byte & 1);
  } else {
    const Mark& m = rec.marks[q.byte % kMarks];
    n = std::snprintf(body, sizeof body, "line %ld", static_cast<long>(m.number));
    std::size_t used = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (m.text[0] != 0 && used + 1 < sizeof body) body[used++] = ' ';
    for (const char* p = m.text.data(); *p != 0 && used + 4 < sizeof body; ++p) {
      used += recording_render(static_cast<uint8_t>(*p), body + used);
    }
    n = static_cast<int>(used);
  }
  if (n > 0) put_record(q.us, body, std::min(static_cast<std::size_t>(n), sizeof body - 1));
}

// Writes the decided front of the queue.
void drain() {
  while (rec.head < rec.tail) {
    const Queued& q = rec.queue[rec.head % kQueueSize];
    if (q.state == State::open) return;
    if (q.side == Side::rx || q.side == Side::tx) {
      add_byte(q);
    } else {
      add_other(q);
    }
    ++rec.head;
  }
}

// The oldest entry goes undecided: a byte as hidden, to be safe, with its
// decision owed.
void let_go_oldest() {
  Queued& q = rec.queue[rec.head % kQueueSize];
  if (q.state == State::open) {
    q.state = State::hidden;
    const std::size_t s = q.side == Side::tx ? 1 : 0;
    ++rec.forced[s];
    rec.undecided[s] = std::max(rec.undecided[s], rec.head + 1);
  }
  drain();
}

void enqueue(Side side, uint8_t byte, State state, int64_t us) {
  if (rec.tail - rec.head == kQueueSize) let_go_oldest();
  Queued& q = rec.queue[rec.tail % kQueueSize];
  q = Queued{us, byte, side, state};
  ++rec.tail;
}

void add_crossed(Side side, std::span<const uint8_t> bytes) {
  if (rec.fd < 0) return;
  const int64_t us = line_trace_clock_us();
  for (const uint8_t b : bytes) enqueue(side, b, State::open, us);
  drain();
}

void close_at_exit() { line_record_close(); }

}  // namespace

int16_t line_record_open_file(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return static_cast<int16_t>(-errno);
  line_record_close();
  const bool hooked = rec.exit_hook;
  rec = LineRecord{};
  rec.fd = fd;
  rec.exit_hook = true;
  rec.start_us = line_trace_clock_us();
  rec.last_us = rec.start_us;
  if (!hooked) std::atexit(close_at_exit);
  char header[40];
  const int n =
      std::snprintf(header, sizeof header, "%.*s%d\n", static_cast<int>(kRecordingHeader.size()),
                    kRecordingHeader.data(), kRecordingVersion);
  write_bytes(header, static_cast<std::size_t>(n));
  return 0;
}

void line_record_close() {
  if (rec.fd < 0) return;
  // What the trace still holds back may begin a secret: hidden, to be safe.
  while (rec.head < rec.tail) let_go_oldest();
  end_run();
  if (!rec.over) write_end("complete");
  close(rec.fd);
  rec.fd = -1;
}

int16_t line_record_active() { return rec.fd >= 0 ? 1 : 0; }

void line_record_limit(int64_t bytes) {
  if (bytes > 0) rec.limit = bytes;
}

void line_record_rx(std::span<const uint8_t> bytes) { add_crossed(Side::rx, bytes); }

void line_record_tx(std::span<const uint8_t> bytes) { add_crossed(Side::tx, bytes); }

void line_record_decided(bool tx, bool hidden, std::size_t count) {
  if (rec.fd < 0) return;
  const std::size_t s = tx ? 1 : 0;
  const Side side = tx ? Side::tx : Side::rx;
  while (count > 0 && rec.forced[s] > 0) {
    --rec.forced[s];
    --count;
  }
  uint64_t at = std::max(rec.undecided[s], rec.head);
  for (; count > 0 && at < rec.tail; ++at) {
    Queued& q = rec.queue[at % kQueueSize];
    if (q.side != side || q.state != State::open) continue;
    q.state = hidden ? State::hidden : State::shown;
    --count;
  }
  rec.undecided[s] = at;
  drain();
}

void line_record_modem(const char* what, int level) {
  if (rec.fd < 0 || what == nullptr) return;
  for (std::size_t i = 0; i < kModemNames.size(); ++i) {
    if (std::strcmp(what, kModemNames[i]) != 0) continue;
    enqueue(Side::modem, static_cast<uint8_t>(i << 1 | (level != 0 ? 1 : 0)), State::shown,
            line_trace_clock_us());
    drain();
    return;
  }
}

void line_record_line_number(int32_t number) { rec.line_number = number; }

void line_record_script_line(const char* text) {
  if (rec.fd < 0 || text == nullptr) return;
  // A mark's slot is reused only once it has been written.
  while (rec.head < rec.tail && rec.tail - rec.head >= kMarks) {
    bool slot_busy = false;
    for (uint64_t at = rec.head; at < rec.tail; ++at) {
      const Queued& q = rec.queue[at % kQueueSize];
      if (q.side == Side::mark && q.byte == rec.next_mark) slot_busy = true;
    }
    if (!slot_busy) break;
    let_go_oldest();
  }
  Mark& m = rec.marks[rec.next_mark];
  m.number = rec.line_number;
  // The trace's note ends in " -> what it decoded to": the mark is the line.
  const char* arrow = nullptr;
  for (const char* p = std::strstr(text, " -> "); p != nullptr; p = std::strstr(p + 1, " -> ")) {
    arrow = p;
  }
  const std::size_t length =
      arrow != nullptr ? static_cast<std::size_t>(arrow - text) : strnlen(text, kMarkSize - 1);
  const std::size_t take = std::min(length, kMarkSize - 1);
  std::memcpy(m.text.data(), text, take);
  m.text[take] = 0;
  enqueue(Side::mark, static_cast<uint8_t>(rec.next_mark), State::shown, line_trace_clock_us());
  rec.next_mark = (rec.next_mark + 1) % kMarks;
  drain();
}
