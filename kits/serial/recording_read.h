// SPDX-License-Identifier: MIT
// Reading a recording (recording_format.h) whole, before anything is
// played from it: a recording that is cut short, changed, of another
// version or no recording at all is refused with the reason in one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class RecordKind : uint8_t { tx, rx, tx_secret, rx_secret, modem, line };

struct RecordEvent {
  int64_t at_us = 0;
  RecordKind kind = RecordKind::tx;
  std::string text;    // tx, rx: the bytes; modem: the line's name; line: its text
  int64_t number = 0;  // secrets: their length; modem: the level; line: its number
};

struct Recording {
  std::vector<RecordEvent> events;
  bool cut = false;    // the recording stopped at its size bound
  int64_t end_us = 0;  // the time of its end record
};

// Reads `file` into `out`. Returns true, or false with `why` set to the
// reason ("not a recording", "truncated: ...", "corrupt: ...", "of version
// N, ...").
bool read_recording(std::string_view file, Recording& out, std::string& why);
