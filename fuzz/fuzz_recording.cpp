// SPDX-License-Identifier: MIT
// The recording's reader against arbitrary files: it never reads out of
// bounds or loops without end, and what it accepts keeps its promises: the
// times never go back, the secret spans have a length, the modem lines are
// the known ones at level 0 or 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kits/serial/recording_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  Recording r;
  std::string why;
  if (!read_recording(file, r, why)) {
    if (why.empty() || why.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  int64_t last = 0;
  for (const RecordEvent& e : r.events) {
    if (e.at_us < last) std::abort();
    last = e.at_us;
    if ((e.kind == RecordKind::tx_secret || e.kind == RecordKind::rx_secret) && e.number <= 0)
      std::abort();
    if (e.kind == RecordKind::modem && (e.number < 0 || e.number > 1)) std::abort();
    if ((e.kind == RecordKind::tx || e.kind == RecordKind::rx) && e.text.empty()) std::abort();
  }
  if (r.end_us < last) std::abort();
  return 0;
}
