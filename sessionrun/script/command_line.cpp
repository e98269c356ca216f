// SPDX-License-Identifier: MIT
// Options and the explanations of refused starts. The exit codes stay those
// the front end knows; this only adds the reason, on standard error, so that
// standard output (the session screen) is never touched by a refusal.
#include "sessionrun/script/command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kits/serial/line_trace.h"
#include "kits/serial/serial_kit.h"
#include "sessionrun/session/session_state.h"

namespace {

constexpr const char* kUsage =
    "usage: sessionrun [--trace FILE] [--trace-size SIZE] [--record FILE] MODE SPEED COM RETRIES "
    "WORD WORD [NAME...]\n"
    "       sessionrun --check [DIR]\n"
    "       sessionrun [--trace FILE] --probe COM SPEED\n"
    "  MODE 0..3, SPEED in bit/s, COM 1..4 (device COMn here or /dev/ttyS<n-1>),\n"
    "  RETRIES further dialling attempts, NAME the user's first and last name.\n"
    "  Reads script.bed and writes script.res and Session.TMP in the current directory.\n"
    "  --trace FILE  append a trace of the line and the script to FILE\n"
    "  --check [DIR] read script.bed (in DIR, or here) as a session would and name\n"
    "                each line that would go wrong, as FILE:LINE: ...; no port,\n"
    "                no dialling, no files written (exit 0 when clean, 1 with findings)\n"
    "  --probe COM SPEED  open COMn as a session would, never dial, and print what\n"
    "                the line is, what its far end agreed to and whether the modem\n"
    "                answers AT with OK (exit 0), or what is wrong (exit 1)\n"
    "  --trace-size SIZE  end the trace at SIZE bytes (K, M or G: binary units; 64M)\n"
    "  --record FILE  write a recording of the session to FILE, a new file, for\n"
    "                hostsim --replay FILE (see docs/recording.md)\n";

constexpr const char* kSpeeds = "sessions run at 300 to 32767 bit/s, such as 2400, 9600 or 19200";
// The kit's lowest speed: below it the kit refuses without a word.
constexpr int32_t kKitMinBaud = 10;

// Whether the standard decimal conversion finds digits in `text`.
bool has_digits(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  if (*text == '+' || *text == '-') ++text;
  return std::isdigit(static_cast<unsigned char>(*text)) != 0;
}

// An argument that is an option rather than a number: "-" and a non-digit.
bool is_option(const char* arg) {
  return arg[0] == '-' && arg[1] != 0 && std::isdigit(static_cast<unsigned char>(arg[1])) == 0;
}

// Digits alone, as a positional argument is written.
bool looks_like_number(const char* text) {
  if (*text == 0) return false;
  for (; *text != 0; ++text) {
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  }
  return true;
}

// A size in bytes, with an optional K, M or G (binary units): > 0, or -1.
int64_t size_value(const char* text) {
  int64_t value = 0;
  const char* p = text;
  for (; std::isdigit(static_cast<unsigned char>(*p)) != 0; ++p) {
    if (value > (int64_t{1} << 40)) return -1;
    value = value * 10 + (*p - '0');
  }
  if (p == text) return -1;
  int shift = 0;
  if (*p == 'K' || *p == 'k') shift = 10;
  if (*p == 'M' || *p == 'm') shift = 20;
  if (*p == 'G' || *p == 'g') shift = 30;
  if (shift != 0) ++p;
  if (*p != 0 || value == 0) return -1;
  return value << shift;
}

}  // namespace

void refuse(const char* format, ...) {
  char text[320];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "sessionrun: %s\n", text);
  line_trace_note("refused", text);
}

int16_t read_options(int argc, char** argv, CommandLine& line) {
  line = CommandLine{};
  bool trace_separate = false;   // given as --trace FILE, not --trace=FILE
  bool record_separate = false;  // likewise --record FILE
  int i = 1;
  for (; i < argc && is_option(argv[i]); ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) {
      ++i;
      break;
    }
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      line.shown = kUsage;
      return 0;
    }
    if (std::strcmp(arg, "--version") == 0) {
      line.shown = "sessionrun 0.1.0\n";
      return 0;
    }
    if (std::strcmp(arg, "--trace") == 0) {
      if (i + 1 >= argc) {
        refuse("option --trace needs a file name");
        return 1;
      }
      line.trace = argv[++i];
      trace_separate = true;
      continue;
    }
    if (std::strcmp(arg, "--record") == 0) {
      if (i + 1 >= argc) {
        refuse("option --record needs a file name");
        return 1;
      }
      line.record = argv[++i];
      record_separate = true;
      continue;
    }
    if (std::strncmp(arg, "--record=", 9) == 0) {
      line.record = arg + 9;
      continue;
    }
    if (std::strcmp(arg, "--check") == 0) {
      line.check = true;
      continue;
    }
    if (std::strcmp(arg, "--probe") == 0) {
      line.probe = true;
      continue;
    }
    if (std::strncmp(arg, "--check=", 8) == 0) {
      line.check = true;
      line.check_dir = arg + 8;
      continue;
    }
    if (std::strncmp(arg, "--trace=", 8) == 0) {
      line.trace = arg + 8;
      continue;
    }
    if (std::strcmp(arg, "--trace-size") == 0 || std::strncmp(arg, "--trace-size=", 13) == 0) {
      line.trace_size = size_value(arg[12] == '=' ? arg + 13 : (i + 1 < argc ? argv[++i] : ""));
      if (line.trace_size < 0) {
        refuse("option --trace-size needs a size in bytes, such as 1000000 or 64M");
        return 1;
      }
      continue;
    }
    refuse("unknown option %s (see sessionrun --help)", arg);
    return 1;
  }
  line.first = i;
  if (line.check && line.check_dir == nullptr && argc - i == 1) line.check_dir = argv[i];
  // "--trace 1 2400 ..." with the file name forgotten would make a file
  // named 1 and then read the speed as the mode.
  if (line.trace != nullptr && trace_separate && !line.check && looks_like_number(line.trace)) {
    refuse("trace file %s looks like the MODE argument; give the file name after --trace",
           line.trace);
    return 1;
  }
  if (line.record != nullptr && record_separate && !line.check && looks_like_number(line.record)) {
    refuse("recording %s looks like the MODE argument; give the file name after --record",
           line.record);
    return 1;
  }
  return 0;
}

void explain_port_refusal(int16_t r, const char* speed_text, const char* com_text) {
  const bool com_number = has_digits(com_text);
  if (r == 1 || r == kPortBadNumber) {
    refuse("COM port %s: %s (the ports are 1 to 4)", com_text,
           com_number ? "not supported" : "not a number");
  } else if (r == kPortBadArgument && session.baud < kKitMinBaud) {
    refuse("line speed %s: %s (%s)", speed_text,
           has_digits(speed_text) ? "not supported" : "not a number", kSpeeds);
  } else if (r != kPortCannotOpen && r != kPortBadArgument) {
    refuse("COM%d: the serial port was refused (code %d)", session.port + 1, r);
  }
}

void explain_idle_session(const char* speed_text) {
  refuse("line speed %s: below 300 bit/s, no script line runs (%s)", speed_text, kSpeeds);
}

void explain_session_files(int error) {
  const char* what = "cannot create Session.TMP";
  if (session.result_file == nullptr) {
    what = "cannot create script.res";
  } else if (session.script_file == nullptr) {
    what = "cannot open script.bed";
  }
  // A script.bed that is there but is no regular file (a FIFO, a device).
  if (error == EINVAL && session.result_file != nullptr && session.script_file == nullptr) {
    refuse("%s: not a regular file", what);
    return;
  }
  refuse("%s: %s", what, error != 0 ? std::strerror(error) : "failed");
}
