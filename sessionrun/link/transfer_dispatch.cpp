// SPDX-License-Identifier: MIT
// File transfer dispatch and download naming (see transfer_dispatch.h).
#include "sessionrun/link/transfer_dispatch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "kits/console/console_kit.h"
#include "kits/serial/serial_kit.h"
#include "kits/serial/xmodem_link.h"
#include "sessionrun/link/send_1k.h"
#include "sessionrun/session/session_report.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/session_stop.h"
#include "sessionrun/session/session_trace.h"

namespace {

constexpr int16_t kPauseTicks = kTicksPerSecond;
constexpr int16_t kAbortKey = 24;  // Ctrl-X
constexpr int kTextSample = 256;
constexpr int16_t kHighestNumber = std::numeric_limits<int16_t>::max();

// Copies the name into transfer_name; false when it does not fit whole.
bool set_transfer_name(const char* file_name) {
  const std::size_t n = std::strlen(file_name);
  if (n >= session.transfer_name.size()) {
    screen_printf("\nFile name too long for transfer: %.40s\n", file_name);
    session.transfer_name[0] = 0;
    return false;
  }
  std::memcpy(session.transfer_name.data(), file_name, n + 1);
  return true;
}

// Takes and drops every byte waiting in the receive buffer. Bounded, in
// case the line keeps delivering as fast as we read.
void discard_received() {
  for (int n = 0; n < 2 * kRxRingSize && port_query(session.port, kQueryRxEmpty) == 0; ++n)
    port_getc(session.port);
}

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "SAV0*.BIN", letter case ignored.
bool is_saved_name(std::string_view name) {
  return name.size() >= 8 && equal_nocase(name.substr(0, 4), "SAV0") &&
         equal_nocase(name.substr(name.size() - 4), ".BIN");
}

// The decimal digits after the first three characters, saturated.
int16_t saved_number(std::string_view name) {
  int32_t value = 0;
  for (std::size_t i = 3; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    value = value * 10 + (name[i] - '0');
    if (value > kHighestNumber) return kHighestNumber;
  }
  return static_cast<int16_t>(value);
}

// The engines read every key and drop all but their own abort key, so the
// ESC key a stop request also queued may be gone: the session learns of the
// stop here, and ends as after ESC once the command has reported the
// transfer.
void end_session_if_stopped() {
  if (stop_requested()) stop_session();
}

// A transfer's progress for the trace: what a person reading it wants to
// know of a slow or failed one.
struct Progress {
  bool receiving = false;
  uint32_t started = 0;         // ticks
  long total = -1;              // bytes of the file sent, -1 unknown
  long bytes = 0;               // so far
  std::array<char, 96> last{};  // the last status text, for a failure
};

Progress progress;

void progress_start(bool receiving) {
  progress = Progress{};
  progress.receiving = receiving;
  progress.started = tick_count();
  struct stat st {};
  if (!receiving && stat(session.transfer_name.data(), &st) == 0 && S_ISREG(st.st_mode)) {
    progress.total = static_cast<long>(st.st_size);
  }
}

// Bytes the first `blocks` blocks of a send carry: 128 each, or with the
// 1K sender 1024 each until at most 896 bytes remain.
long sent_bytes(long blocks) {
  long bytes = 0;
  for (long b = 0; b < blocks; ++b) {
    const long remaining = progress.total - bytes;
    if (remaining <= 0) break;
    bytes += session.transfer_type == kTransfer1k && remaining > 896 ? 1024 : 128;
  }
  return progress.total >= 0 && bytes > progress.total ? progress.total : bytes;
}

// The received file's size so far: the receivers write each block through.
long received_bytes() {
  struct stat st {};
  return stat(session.transfer_name.data(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Bytes per second since the start, or -1 before a tick has passed.
long rate(long bytes) {
  const uint32_t ticks = tick_count() - progress.started;
  return ticks == 0 ? -1
                    : static_cast<long>(static_cast<int64_t>(bytes) * 182 / (int64_t{ticks} * 10));
}

// The status text with the bytes so far, the total and the rate where known.
void trace_progress(const char* text) {
  long blocks = 0;
  if (std::sscanf(text, "Sending block %ld", &blocks) == 1 && !progress.receiving &&
      progress.total >= 0) {
    progress.bytes = sent_bytes(blocks);
  } else if (std::sscanf(text, "Received block %ld", &blocks) == 1 && progress.receiving) {
    progress.bytes = received_bytes();
  } else {
    trace_transfer_status(text);
    return;
  }
  char line[160];
  int n = std::snprintf(line, sizeof line, "%s, %ld", text, progress.bytes);
  if (n > 0 && progress.total >= 0 && static_cast<std::size_t>(n) < sizeof line) {
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " of %ld",
                       progress.total);
  }
  const long r = rate(progress.bytes);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof line) {
    if (r >= 0) {
      std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " bytes, %ld bytes/s", r);
    } else {
      std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " bytes");
    }
  }
  trace_transfer_status(line);
}

// The end of a transfer: the final size and time in the trace, and the
// failure's own words for the report.
void transfer_ended(int16_t r) {
  const long bytes = progress.receiving              ? received_bytes()
                     : r == 0 && progress.total >= 0 ? progress.total
                                                     : progress.bytes;
  const uint32_t ticks = tick_count() - progress.started;
  char line[120];
  std::snprintf(line, sizeof line, "%ld bytes %s in %ld.%ld s", bytes,
                progress.receiving ? "received" : "sent", static_cast<long>(ticks * 10 / 182),
                static_cast<long>(ticks * 100 / 182 % 10));
  trace_transfer_status(line);
  const char* why = progress.last[0] != 0 ? progress.last.data() : "no reason given";
  trace_transfer_end(r, why);
  if (r != 0 && stop_requested() != 0) {
    // The stop request reached the engine as an abort key.
    report_stop_reason("%s of %s stopped by %s", progress.receiving ? "download" : "upload",
                       session.transfer_name.data(), report_signal_name(stop_signal()));
  } else if (r != 0) {
    report_stop_reason("%s of %s failed: %s", progress.receiving ? "download" : "upload",
                       session.transfer_name.data(), why);
  }
}

}  // namespace

int16_t show_transfer_status(const char* text) {
  screen_printf("%s     \r", text);
  std::snprintf(progress.last.data(), progress.last.size(), "%s", text);
  trace_progress(text);
  return 0;
}

int16_t send_file(const char* file_name) {
  int16_t r = kTransferNameTooLong;
  if (set_transfer_name(file_name)) {
    if (session.transfer_type == kTransferXmodem) discard_received();
    const char* name = session.transfer_name.data();
    progress_start(false);
    r = session.transfer_type == kTransferXmodem
            ? xfer_xmodem_send(session.port, name, show_transfer_status, nullptr, kAbortKey)
            : send_1k(session.port, name, show_transfer_status, nullptr, kAbortKey);
    transfer_ended(r);
  }
  ticks_wait(kPauseTicks);
  end_session_if_stopped();
  return r;
}

int16_t receive_file(const char* file_name) {
  int16_t r = kTransferNameTooLong;
  if (set_transfer_name(file_name)) {
    screen_write("\n");
    ticks_wait(kPauseTicks);
    discard_received();
    const char* name = session.transfer_name.data();
    progress_start(true);
    r = session.transfer_type == kTransferXmodem
            ? xfer_xmodem_receive(session.port, name, show_transfer_status, nullptr, kAbortKey)
            : xfer_1k_receive(session.port, name, show_transfer_status, nullptr, kAbortKey);
    transfer_ended(r);
  }
  ticks_wait(kPauseTicks);
  end_session_if_stopped();
  return r;
}

int16_t check_text_file(const char* file_name) {
  const auto cannot_read = [file_name]() -> int16_t {
    screen_write("\nThere's a problem.  Can not complete transfer.\n");
    screen_printf("\nFile = %s\n", file_name);
    return 2;
  };
  // As the senders open it: a FIFO must not hold the session, and what is
  // no regular file cannot be sent anyway.
  std::FILE* file = xmodem::open_for_sending(file_name);
  if (file == nullptr) return cannot_read();
  int16_t result = 0;
  for (int i = 0; i < kTextSample; ++i) {
    const int c = std::fgetc(file);
    if (c == EOF) {
      // A read error (a directory opens but gives none) is not an empty
      // text file: it goes as a file that cannot be opened.
      if (std::ferror(file)) result = 2;
      break;
    }
    const int v = c & 0x7F;
    if ((v >= 1 && v <= 6) || (v >= 14 && v <= 25) || (v >= 28 && v <= 31)) {
      result = 1;
      break;
    }
  }
  std::fclose(file);
  return result == 2 ? cannot_read() : result;
}

void scan_saved_files() {
  session.save_number = 0;
  DIR* dir = opendir(".");
  if (dir == nullptr) return;
  int16_t highest = 0;
  int16_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!is_saved_name(name)) continue;
    struct stat st;
    if (stat(entry->d_name, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (count < kHighestNumber) ++count;
    const int16_t number = saved_number(name);
    if (number > highest) highest = number;
  }
  closedir(dir);
  session.save_number = highest > count ? highest : count;
}

int16_t next_save_name(char* name, std::size_t size) {
  if (size > 0) name[0] = 0;
  if (size < sizeof "SAV32767.BIN") return 1;
  while (session.save_number < kHighestNumber) {
    ++session.save_number;
    std::snprintf(name, size, "SAV%04d.BIN", session.save_number);
    struct stat st;
    // Only a name that is not there at all is free; a dangling link is taken.
    if (lstat(name, &st) != 0 && errno == ENOENT) return 0;
  }
  name[0] = 0;
  return 1;
}
