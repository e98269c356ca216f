// SPDX-License-Identifier: MIT
// Typing a prepared message text into the service's text entry.
//
// The file is read byte by byte and rebuilt into lines of the service's
// width: long lines wrap at their last blank, the file lines after a wrap are
// re-flowed into the same paragraph, and a line that would begin with a full
// stop gets a blank in front so the service does not take it as a command.
// A line of the file ends with CR, CR LF, or LF alone, as Linux editors
// write it.
// File bytes are taken only while at most 16 bytes wait to be sent, and each
// line sent is followed by a short pause.
#include "sessionrun/dialogue/text_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kits/console/console_kit.h"
#include "kits/serial/serial_kit.h"
#include "kits/support/check.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/session/line_bytes.h"
#include "sessionrun/session/session_report.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/session_stop.h"

namespace {

constexpr int16_t kMailWidth = 77;
constexpr int16_t kTextWidth = 74;
constexpr uint16_t kMaxLines = 65000;
constexpr int kLf = 10;
// 2031 free bytes or fewer: more than 16 bytes still wait to be sent.
constexpr int16_t kTxFreeBusy = kTxRingSize - 17;
// A far end that stops taking bytes while carrier stays would hold the
// upload for ever: after a minute in which no byte could be handed to the
// port, nothing more will reach the service.
constexpr uint32_t kStallTicks = kMinuteTicks;

enum LineState : int16_t {
  kFileLineStart = 0,  // the line begins a line of the file
  kAfterWrap = 1,      // the line continues after a wrap
  kJoined = 2,         // a file line end has been turned into a blank
};

struct UploadLine {
  char text[kLineBufferSize] = {};
  int16_t length = 0;
  int16_t last_blank = 0;  // 0: none (a blank at position 0 does not count)
  int16_t state = kFileLineStart;
  uint16_t lines_sent = 0;
  bool after_cr = false;  // the byte before was a CR: a LF now only completes it
};

void send_line(const UploadLine& line) { port_puts(session.port, line.text, kCr); }

void clear(UploadLine& line) {
  line.text[0] = 0;
  line.length = 0;
  line.last_blank = 0;
}

void append(UploadLine& line, char c) {
  SR_CHECK(line.length >= 0 && line.length < kLineBufferSize - 1);
  line.text[line.length++] = c;
  line.text[line.length] = 0;
}

// A line end of the file: re-flowed into a blank after a wrap, otherwise
// the end of the line (and of a re-flowed paragraph, with an empty line).
void treat_line_end(UploadLine& line) {
  if (line.state == kAfterWrap) {
    // Also when the wrap took every character: the joining blank is then
    // the first of the next line (and, at position 0, no break point).
    if (line.last_blank != line.length - 1) {
      append(line, ' ');
      line.last_blank = static_cast<int16_t>(line.length - 1);
      line.state = kJoined;
      return;
    }
  }
  send_line(line);
  if (line.state == kJoined) port_putc(session.port, kCr);
  clear(line);
  line.state = kFileLineStart;
  ++line.lines_sent;
  ticks_wait(2);
}

void treat_character(UploadLine& line, char c, int16_t width) {
  if (line.length == 0 && c == '.') append(line, ' ');
  append(line, c);
  if (c == ' ') line.last_blank = static_cast<int16_t>(line.length - 1);
  if (line.length <= width) return;

  if (line.last_blank > 0 && line.last_blank != line.length - 1) {
    // Cut at the last blank; the word after it starts the next line.
    char carry[kLineBufferSize];
    std::strcpy(carry, line.text + line.last_blank + 1);
    line.text[line.last_blank] = 0;
    send_line(line);
    std::strcpy(line.text, carry);
    line.length = static_cast<int16_t>(std::strlen(carry));
  } else {
    send_line(line);  // no break point: the whole width + 1 characters
    clear(line);
  }
  line.last_blank = 0;
  line.state = kAfterWrap;
  ticks_wait(2);
  ++line.lines_sent;
}

// The keyboard during an upload: only the abort keys and stop requests
// count; other keys are dropped, so that nothing typed gets into the text.
bool upload_stopped() {
  while (kbd_hit() != 0) {
    const int16_t key = kbd_read();
    if (is_abort_key(key)) return true;
  }
  return stop_requested() != 0;
}

// Only a regular file is a text: a FIFO would block the open beyond the
// reach of the abort key, and a device such as /dev/zero never ends. A
// directory opens, and its first read says it cannot be read.
std::FILE* open_text_file(const char* file_name) {
  const int fd = open(file_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::FILE* file = nullptr;
  if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) file = fdopen(fd, "rb");
  if (file == nullptr) {
    close(fd);
    errno = 0;  // opened, but no text: errno has nothing to say
  }
  return file;
}

int16_t end_upload(int16_t result) {
  std::fclose(session.upload_file);
  session.upload_file = nullptr;
  return result;
}

// Whether the transmitter may take bytes; a stalled or held one is started
// again (after a pause when the far end holds it) and the round given up.
bool transmitter_ready() {
  if (port_query(session.port, kQueryTxEnabled) == 0) {
    port_flow_signal(session.port, 3);  // restart the stalled transmitter
    return false;
  }
  if (port_query(session.port, kQueryXoffHeld) == 1 || cts_held(session.port)) {
    sleep_seconds(2);
    port_flow_signal(session.port, 3);
    return false;
  }
  return true;
}

// The end of the file: a last line without its line end, or the carry of a
// wrap, is still part of the text.
void send_last_line(UploadLine& line) {
  if (line.state == kJoined && line.length > 0 && line.last_blank == line.length - 1) {
    line.text[--line.length] = 0;  // the blank only joined the next file line
  }
  if (line.length > 0) {
    send_line(line);
    ticks_wait(2);
  }
}

constexpr int16_t kRoundGoesOn = -1;

// One round of file bytes. The bytes of a line only reach the port when it
// is sent, so a round goes on taking bytes until a line has been sent or the
// line is empty; that keeps the kit from taking a file-reading round for an
// idle one. kRoundGoesOn, or the upload's result once the file has ended.
int16_t take_round(UploadLine& line, const char* file_name, int16_t width) {
  const uint16_t sent_before = line.lines_sent;
  do {
    const int c = std::fgetc(session.upload_file);
    if (c == EOF && std::ferror(session.upload_file) != 0) {
      // A read that fails (a directory, an I/O error) has not sent the
      // text: report it as not sent rather than as the end of the file.
      screen_printf("\nCan not read text file %s\n", file_name);
      return 1;
    }
    if (c == EOF || c == kCtrlZ) {
      send_last_line(line);
      return 0;
    }
    // A LF after a CR is the second half of one line end; a LF alone ends
    // a line as a CR does. A NUL is ignored, so it does not part the two.
    const bool lone_lf = c == kLf && !line.after_cr;
    if (c != 0) line.after_cr = c == kCr;
    if (c == kCr || lone_lf) {
      treat_line_end(line);
    } else if (c != 0 && c != kLf) {
      treat_character(line, static_cast<char>(c), width);
    }
  } while (line.length > 0 && line.lines_sent == sent_before);
  return kRoundGoesOn;
}

}  // namespace

int16_t upload_text_file(const char* file_name) {
  const int16_t width = session.mail_upload == 1 ? kMailWidth : kTextWidth;
  session.upload_file = open_text_file(file_name);
  if (session.upload_file == nullptr) {
    const int error = errno;
    screen_printf("\nCan not open text file %s\n", file_name);
    report_stop_reason("message file %s cannot be read: %s; the message goes out empty", file_name,
                       error != 0 ? std::strerror(error) : "not a regular file");
    return 1;
  }
  UploadLine line;
  ticks_wait(kSecondTicks);

  uint32_t last_taken = tick_count();
  while (line.lines_sent < kMaxLines) {
    if (!carrier_present(session.port)) {
      // Nothing more can reach the service: the text was not sent.
      stop_session();
      return end_upload(1);
    }
    if (upload_stopped() ||
        static_cast<int32_t>(tick_count() - last_taken) >= static_cast<int32_t>(kStallTicks)) {
      stop_session();
      return end_upload(kUploadCut);
    }
    if (!transmitter_ready()) continue;
    const bool room = port_tx_free(session.port) > kTxFreeBusy;
    drain_to_screen();  // the service's echo is shown, not captured
    if (!room) continue;
    last_taken = tick_count();

    const int16_t result = take_round(line, file_name, width);
    if (result != kRoundGoesOn) return end_upload(result);
    if (line.length == 0) ticks_wait(1);
  }
  return end_upload(0);
}
