// SPDX-License-Identifier: MIT
#include "hostsim/trace_log.h"
#include "hostsim/monotonic_clock.h"

#include <time.h>

#include <cstdarg>
#include <cstdint>

// Writes a timestamped log of line bytes and call events to one shared stream. Entries go through
// sink(), so before trace_open and after trace_close they reach standard error. Each entry is
// flushed as it ends, and the shared summarise flag reduces byte entries to a count.
TraceLog trace;

namespace {

// Milliseconds since the first entry.
int64_t elapsed_ms() {
  static int64_t start = -1;
  const int64_t ms = now_ms();
  if (start < 0) start = ms;
  return ms - start;
}

std::FILE* sink() { return trace.out != nullptr ? trace.out : stderr; }

}  // namespace

int trace_open(const char* path) {
  // Called for its side effect: the first call fixes time zero, so entries count from here.
  elapsed_ms();
  if (path == nullptr || path[0] == '\0') {
    trace.out = stderr;
    trace.owned = false;
    return 0;
  }
  std::FILE* f = std::fopen(path, "ab");
  if (f == nullptr) return -1;
  std::setvbuf(f, nullptr, _IOLBF, 0);
  trace.out = f;
  trace.owned = true;
  return 0;
}

void trace_close() {
  if (trace.owned && trace.out != nullptr) std::fclose(trace.out);
  trace.out = nullptr;
  trace.owned = false;
}

void trace_bytes(char direction, std::string_view bytes) {
  if (bytes.empty()) return;
  std::FILE* f = sink();
  std::fprintf(f, "%8lld %c ", static_cast<long long>(elapsed_ms()), direction);
  if (trace.summarise) {
    std::fprintf(f, "[%zu bytes of the transfer]\n", bytes.size());
    std::fflush(f);
    return;
  }
  for (const char ch : bytes) {
    // Where char is signed, byte 0x80 would otherwise print as FFFFFF80.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      std::fputs("\\r", f);
    } else if (c == '\n') {
      std::fputs("\\n", f);
    } else if (c == '\\') {
      // Doubled, so that a real backslash can be told from the start of an escape.
      std::fputs("\\\\", f);
    } else if (c < 32 || c > 126) {
      std::fprintf(f, "\\x%02X", c);
    } else {
      std::fputc(c, f);
    }
  }
  std::fputc('\n', f);
  std::fflush(f);
}

void trace_event(const char* format, ...) {
  std::FILE* f = sink();
  std::fprintf(f, "%8lld # ", static_cast<long long>(elapsed_ms()));
  va_list args;
  va_start(args, format);
  std::vfprintf(f, format, args);
  va_end(args);
  std::fputc('\n', f);
  std::fflush(f);
}
