// SPDX-License-Identifier: MIT
// The recording's reader: the header, each record's form, the order of the
// times, and the end record's check sum over all that came before it.
#include "kits/serial/recording_read.h"

#include <cstdio>
#include <cstring>

#include "kits/serial/recording_format.h"

namespace {

// A decimal number of at most 18 digits: false when there is none.
bool read_digits(std::string_view& s, int64_t& value, std::size_t& digits) {
  value = 0;
  digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
    // Eighteen digits stay below 10^18, which int64_t holds; a nineteenth fails here, before the
    // multiplication could overflow. On this path `s` is left where it was.
    if (digits == 18) return false;
    value = value * 10 + (s[digits] - '0');
    ++digits;
  }
  s.remove_prefix(digits);
  return digits > 0;
}

bool read_number(std::string_view& s, int64_t& value) {
  std::size_t digits = 0;
  return read_digits(s, value, digits);
}

// "S.UUUUUU" in microseconds.
bool read_time(std::string_view& s, int64_t& us) {
  int64_t seconds = 0;
  int64_t micros = 0;
  std::size_t digits = 0;
  if (!read_digits(s, seconds, digits) || s.empty() || s[0] != '.') return false;
  s.remove_prefix(1);
  // Exactly six digits, so that the fraction is already a count of microseconds: "1.000250" gives
  // 1'000'000 + 250 = 1'000'250.
  if (!read_digits(s, micros, digits) || digits != 6) return false;
  // Eighteen digits of seconds would overflow once multiplied by a million; 2^40 seconds come to
  // about 1.1 * 10^18 microseconds, which still fits.
  if (seconds > int64_t{1} << 40) return false;
  us = seconds * 1'000'000 + micros;
  return true;
}

// Takes the word up to the next blank (or the end).
std::string_view take_word(std::string_view& s) {
  const std::size_t blank = s.find(' ');
  const std::string_view word = s.substr(0, blank);
  // The blank itself stays in `s`, so a take_blank must follow before the next field is read.
  s.remove_prefix(blank == std::string_view::npos ? s.size() : blank);
  return word;
}

// Takes one blank only. A second one before a number makes read_number fail, and before a text it
// counts as part of the text.
bool take_blank(std::string_view& s) {
  if (s.empty() || s[0] != ' ') return false;
  s.remove_prefix(1);
  return true;
}

// One record after its time; false when it is not well formed.
bool read_record(std::string_view s, RecordEvent& e) {
  const std::string_view kind = take_word(s);
  if (kind == "tx" || kind == "rx") {
    e.kind = kind == "tx" ? RecordKind::tx : RecordKind::rx;
    return take_blank(s) && !s.empty() && recording_decode(s, e.text);
  }
  if (kind == "tx-secret" || kind == "rx-secret") {
    e.kind = kind == "tx-secret" ? RecordKind::tx_secret : RecordKind::rx_secret;
    // The closing s.empty() refuses anything after the number; without it, trailing characters
    // would pass unnoticed.
    return take_blank(s) && read_number(s, e.number) && e.number > 0 && s.empty();
  }
  if (kind == "modem") {
    e.kind = RecordKind::modem;
    if (!take_blank(s)) return false;
    const std::string_view name = take_word(s);
    if (name != "DTR" && name != "RTS" && name != "DCD") return false;
    e.text = name;
    // read_digits takes no sign, so the upper bound alone leaves just 0 and 1.
    return take_blank(s) && read_number(s, e.number) && e.number <= 1 && s.empty();
  }
  if (kind == "line") {
    e.kind = RecordKind::line;
    if (!take_blank(s) || !read_number(s, e.number) || e.number > INT32_MAX) return false;
    if (s.empty()) return true;
    return take_blank(s) && recording_decode(s, e.text);
  }
  return false;
}

// "corrupt: line N " and what is wrong with it.
void corrupt(std::string& why, long long number, const char* what) {
  char text[160];
  std::snprintf(text, sizeof text, "corrupt: line %lld %s", number, what);
  why = text;
}

}  // namespace

// Events are added to `out` as they are read, before the check sum at the end has been compared.
// After a false return `out` may therefore hold some of them, and a caller must not use it.
bool read_recording(std::string_view file, Recording& out, std::string& why) {
  out = Recording{};
  const std::size_t header_end = file.find('\n');
  const std::string_view header = file.substr(0, header_end);
  if (header.substr(0, kRecordingHeader.size()) != kRecordingHeader) {
    // A file shorter than the header text but matching its start, such as "sessionrun rec", counts
    // as cut short. An empty file matches trivially, so it is excluded and reported as no
    // recording.
    why = kRecordingHeader.substr(0, file.size()) == file && !file.empty()
              ? "truncated: it ends inside its header"
              : "not a recording (its first line is not \"sessionrun recording N\")";
    return false;
  }
  std::string_view version_text = header.substr(kRecordingHeader.size());
  int64_t version = 0;
  if (!read_number(version_text, version) || !version_text.empty()) {
    why = "not a recording (its first line is not \"sessionrun recording N\")";
    return false;
  }
  // Compared before any record is looked at, since another version's records need not follow the
  // rules below.
  if (version != kRecordingVersion) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "of version %lld, which this program does not read (it reads version %d)",
                  static_cast<long long>(version), kRecordingVersion);
    why = text;
    return false;
  }
  if (header_end == std::string_view::npos) {
    why = "truncated: it ends after its header";
    return false;
  }
  std::size_t at = header_end + 1;
  long long number = 1;
  int64_t last_us = 0;
  while (at < file.size()) {
    ++number;
    const std::size_t end = file.find('\n', at);
    if (end == std::string_view::npos) {
      why = "truncated: its last record has no line end";
      return false;
    }
    std::string_view line = file.substr(at, end - at);
    // The line end is not in `line`, hence the + 1: 511 characters and their line end just fit.
    if (line.size() + 1 > kRecordingLineSize) {
      corrupt(why, number, "is too long for a record");
      return false;
    }
    RecordEvent e;
    // Equal times pass, as several records may share a microsecond; only a step backwards is
    // refused.
    if (!read_time(line, e.at_us) || !take_blank(line) || e.at_us < last_us) {
      corrupt(why, number, "has no time, or one before the record above it");
      return false;
    }
    last_us = e.at_us;
    // The end record is handled here and not in read_record because its checks need its position
    // in the file.
    if (line.substr(0, 4) == "end ") {
      line.remove_prefix(4);
      const std::string_view how = take_word(line);
      unsigned crc = 0;
      char tail = 0;
      // sscanf needs a terminating zero, which a view into the file does not have.
      const std::string crc_text(line);
      // Nine characters are the blank and the sum's eight digits. %x alone would also take a sign,
      // "0x" or upper case, so the character set is checked as well; a result of 2 would mean that
      // something followed the number.
      if ((how != "complete" && how != "cut") || crc_text.size() != 9 ||
          std::sscanf(crc_text.c_str(), " %8x%c", &crc, &tail) != 1 ||
          crc_text.find_first_not_of(" 0123456789abcdef") != std::string::npos) {
        corrupt(why, number, "(the end record) is not well formed");
        return false;
      }
      if (end + 1 != file.size()) {
        corrupt(why, number + 1, "follows the end record");
        return false;
      }
      const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
      // `end` is the offset of the line end, so end - 8 is that of the first digit of the sum. The
      // bytes covered thus include the end record's own time and its "complete" or "cut".
      if (recording_crc(0, {bytes, end - 8}) != crc) {
        why = "corrupt: its check sum does not match (a byte of it was changed)";
        return false;
      }
      out.cut = how == "cut";
      out.end_us = e.at_us;
      return true;
    }
    if (!read_record(line, e)) {
      corrupt(why, number, "is not well formed");
      return false;
    }
    out.events.push_back(std::move(e));
    at = end + 1;
  }
  // Reached when the records run out without an end record, also when nothing follows the header
  // line.
  why = "truncated: it has no end record (cut short, or its session did not end)";
  return false;
}
