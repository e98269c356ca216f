// SPDX-License-Identifier: MIT
// Printer output: a monochrome PCX as PCL raster rows on a LaserJet or as
// ESC/P bit-image lines on an 8-pin dot-matrix printer. Rows are decoded,
// scaled and transposed in place in fixed buffers.
#include "pcxshow/printer_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "kits/console/console_kit.h"
#include "kits/graphics/pcx_decode.h"
#include "kits/printer/printer_port.h"
#include "kits/support/check.h"
#include "pcxshow/scan_line_decoder.h"

PrintSettings print_settings;

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kNotReadyMask = printer::kTimeOut | printer::kIoError | printer::kOutOfPaper;
constexpr std::size_t kRowBufferSize = 2048;
constexpr std::size_t kHalfBuffer = 1024;  // dot matrix: band buffer, then line buffer
constexpr uint32_t kBandColumns = kHalfBuffer / 8;

// Print state, valid during one print.
struct PrintState {
  uint16_t rows_left = 0;
  uint32_t row_length = 0;    // LaserJet: bytes per row after scaling; dot matrix: dot columns
  uint32_t raster_count = 0;  // LaserJet: the count written into each raster row
  uint32_t stored = 0;        // bytes of each file row kept in the buffer
  uint32_t left_columns = 0;  // dot matrix: white byte columns left of the image
  uint32_t band_columns = 0;  // dot matrix: byte columns per line
  int32_t width = 0;          // image width in pixels: later bits print white
  int16_t scale = 0;          // the setting, values other than 1..4 as 0
  uint16_t rows_printed = 0;  // image rows sent (or skipped by the scale)
  uint8_t undelivered = 0;    // the printer's trouble when some byte never reached it
  uint8_t toggle = 1;         // 150 dpi row skipping
  std::array<uint8_t, kRowBufferSize> row{};
};

PrintState state;

// --- bit tables for the horizontal rules (pixel 0 is bit 7) -----------------

// Pixels 0, 1, 4, 5 of a byte: the first 2 of every 4, as 4 bits.
constexpr std::array<uint8_t, 256> kKeepTwo = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    t[b] = static_cast<uint8_t>(((b >> 6) & 0x3) << 2 | ((b >> 2) & 0x3));
  }
  return t;
}();

// Pixels 0 and 4 of a byte: the first of every 4, as 2 bits.
constexpr std::array<uint8_t, 256> kKeepOne = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b)
    t[b] = static_cast<uint8_t>(((b >> 7) & 1) << 1 | ((b >> 3) & 1));
  return t;
}();

// Pixels 0, 1, 2, 4, 5, 6 of a byte: all but the 4th of every 4, as 6 bits.
constexpr std::array<uint8_t, 256> kDropFourth = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b)
    t[b] = static_cast<uint8_t>(((b >> 5) & 0x7) << 3 | ((b >> 1) & 0x7));
  return t;
}();

// Every pixel of a byte twice, as 16 bits.
constexpr std::array<uint16_t, 256> kDouble = [] {
  std::array<uint16_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 2) | (((b >> i) & 1) ? 3u : 0u);
    t[b] = static_cast<uint16_t>(v);
  }
  return t;
}();

// --- bytes to the printer -------------------------------------------------------

void send_byte(uint8_t byte) { printer_putc(print_settings.printer_port, byte); }

void send_bytes(std::string_view bytes) {
  for (const char c : bytes) send_byte(static_cast<uint8_t>(c));
}

void send_number(uint32_t value) {
  std::array<char, 10> digits{};
  const int16_t n = format_decimal(value, digits);
  send_bytes({digits.data(), static_cast<std::size_t>(n)});
}

// ESC and the rest of a sequence.
void send_escape(std::string_view rest) {
  send_byte(kEsc);
  send_bytes(rest);
}

// 1 when the user pressed Esc; any other waiting key is dropped.
bool escape_pressed() {
  if (kbd_hit() == 0) return false;
  return kbd_read() == kKeyEsc;
}

// Sets the bits from the image width to the end of the stored row to 1
// (white): the padding of a stored row is not part of the image.
void whiten_padding(std::span<uint8_t> row, int32_t width) {
  const uint64_t image_bits = static_cast<uint64_t>(width);
  if (image_bits >= uint64_t{row.size()} * 8) return;
  std::size_t at = static_cast<std::size_t>(image_bits / 8);
  if (const unsigned bits = static_cast<unsigned>(image_bits % 8); bits != 0) {
    row[at] |= static_cast<uint8_t>(0xFFu >> bits);
    ++at;
  }
  std::fill(row.begin() + static_cast<std::ptrdiff_t>(at), row.end(), uint8_t{0xFF});
}

// --- LaserJet -----------------------------------------------------------------------

// Applies the scale's horizontal rule in place to the first `length` bytes
// of the row; returns the new length.
uint32_t scale_row(uint8_t* row, uint32_t length, int16_t scale) {
  switch (scale) {
    case 1: {
      const uint32_t groups = length / 4;
      for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t bits =
            uint32_t{kDropFourth[row[4 * g]]} << 18 | uint32_t{kDropFourth[row[4 * g + 1]]} << 12 |
            uint32_t{kDropFourth[row[4 * g + 2]]} << 6 | kDropFourth[row[4 * g + 3]];
        row[3 * g] = static_cast<uint8_t>(bits >> 16);
        row[3 * g + 1] = static_cast<uint8_t>(bits >> 8);
        row[3 * g + 2] = static_cast<uint8_t>(bits);
      }
      return 3 * groups;
    }
    case 2: {
      const uint32_t out = length / 2;
      for (uint32_t i = 0; i < out; ++i) {
        row[i] = static_cast<uint8_t>(kKeepTwo[row[2 * i]] << 4 | kKeepTwo[row[2 * i + 1]]);
      }
      return out;
    }
    case 3: {
      const uint32_t out = length / 4;
      for (uint32_t i = 0; i < out; ++i) {
        row[i] = static_cast<uint8_t>(kKeepOne[row[4 * i]] << 6 | kKeepOne[row[4 * i + 1]] << 4 |
                                      kKeepOne[row[4 * i + 2]] << 2 | kKeepOne[row[4 * i + 3]]);
      }
      return out;
    }
    case 4:
      // Backwards, so that every byte is read before its place is written.
      for (uint32_t i = length; i-- > 0;) {
        const uint16_t v = kDouble[row[i]];
        row[2 * i] = static_cast<uint8_t>(v >> 8);
        row[2 * i + 1] = static_cast<uint8_t>(v);
      }
      return 2 * length;
    default: return length;
  }
}

// Whether the scale keeps the row, by the rows still to print.
bool scale_keeps_row(int16_t scale, uint16_t rows_left) {
  switch (scale) {
    case 1: return rows_left % 4 != 0;
    case 2: return rows_left % 2 == 0;
    case 3: return rows_left % 4 == 0;
    default: return true;
  }
}

void send_raster_bytes(const uint8_t* row, uint32_t length) {
  send_escape("*b");
  send_number(length);
  send_byte('W');
  const uint16_t port = print_settings.printer_port;  // read once, not after every byte
  for (uint32_t i = 0; i < length; ++i) printer_putc(port, static_cast<uint8_t>(row[i] ^ 0xFF));
}

// Sends the decoded row (state.stored bytes in state.row) as raster rows.
// Returns 0, or kEscaped when the user pressed Esc.
int16_t send_raster_row() {
  if (!scale_keeps_row(state.scale, state.rows_left)) return kPrintDone;
  uint8_t* row = state.row.data();
  uint32_t length = scale_row(row, state.stored, state.scale);
  if (print_settings.resolution != 1) {
    state.toggle ^= 1;
    if (state.toggle == 1) return kPrintDone;
    length = scale_row(row, length, 2);
  }
  SR_CHECK(length == state.raster_count && length <= kRowBufferSize);
  send_raster_bytes(row, length);
  if (state.scale == 4) send_raster_bytes(row, length);
  return escape_pressed() ? kEscaped : kPrintDone;
}

void laserjet_begin(uint16_t bpl, int16_t x, int16_t y) {
  state.toggle = 1;
  state.stored = std::min<uint32_t>(bpl, state.scale == 4 ? kRowBufferSize / 2 : kRowBufferSize);
  const uint32_t s = state.stored;
  switch (state.scale) {
    case 1: state.row_length = 3 * (s / 4); break;
    case 2: state.row_length = s / 2; break;
    case 3: state.row_length = s / 4; break;
    case 4: state.row_length = 2 * s; break;
    default: state.row_length = s; break;
  }
  state.raster_count = print_settings.resolution == 1 ? state.row_length : state.row_length / 2;
  if (print_settings.reset_first == 1) {
    send_escape("E");
    send_escape("&l1X");
  }
  send_escape("&l0O");
  send_escape("*p");
  if (x == -1 && y == -1) {
    send_bytes("+0X");  // a relative move of 0: stay where the last print left off
  } else {
    send_number(static_cast<uint32_t>(std::max<int16_t>(x, 0)));
    send_byte('x');
    send_number(static_cast<uint32_t>(std::max<int16_t>(y, 0)));
    send_byte('Y');
  }
  send_escape(print_settings.resolution == 1 ? "*t300R" : "*t150R");
  send_escape("*r1A");
}

// Returns 0, kEscaped, kPrintReadFailed (at once) or kRowDataEnded.
int16_t laserjet_rows(uint16_t bpl) {
  const std::span<uint8_t> stored(state.row.data(), state.stored);
  while (state.rows_left > 0) {
    const int16_t decoded = decode_scan_line(stored, bpl);
    if (decoded != kRowDecoded) return decoded;
    whiten_padding(stored, state.width);
    const int16_t sent = send_raster_row();
    --state.rows_left;
    ++state.rows_printed;
    if (sent == kEscaped) return kEscaped;
  }
  return kPrintDone;
}

// --- dot matrix ---------------------------------------------------------------------

uint8_t* band_buffer() { return state.row.data(); }
uint8_t* line_buffer() { return state.row.data() + kHalfBuffer; }

void clear_band() { std::memset(band_buffer(), 0xFF, kHalfBuffer); }

// Transposes 8 row bytes (row 0 first) into 8 head column bytes: column k
// has pixel k of row 0 in bit 7 down to row 7 in bit 0.
void transpose_8x8(const uint8_t* rows, uint8_t* columns) {
  uint64_t x = 0;
  for (int r = 0; r < 8; ++r) x = (x << 8) | rows[r];
  // Swap across the diagonal in 1-, 2- and 4-bit blocks.
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  for (int k = 7; k >= 0; --k) {
    columns[k] = static_cast<uint8_t>(x);
    x >>= 8;
  }
}

void send_band() {
  const uint32_t n = state.row_length;
  send_escape("L");
  send_byte(static_cast<uint8_t>(n % 256));
  send_byte(static_cast<uint8_t>(n / 256));
  const uint8_t* band = band_buffer();
  const uint16_t port = print_settings.printer_port;
  for (uint32_t j = 0; j < state.band_columns; ++j) {
    std::array<uint8_t, 8> columns{};
    transpose_8x8(band + 8 * j, columns.data());
    for (const uint8_t c : columns) printer_putc(port, static_cast<uint8_t>(c ^ 0xFF));
  }
  send_bytes("\r\n");
  clear_band();
}

void dot_matrix_begin(uint16_t bpl, int16_t x, int16_t y) {
  // A line holds at most 1024 dots: wider images are cut at the right.
  state.left_columns = static_cast<uint32_t>(std::max<int16_t>(x, 0)) / 8;
  state.band_columns = std::min<uint32_t>(state.left_columns + bpl, kBandColumns);
  state.row_length = 8 * state.band_columns;
  state.stored = std::min<uint32_t>(bpl, kHalfBuffer);
  if (print_settings.reset_first == 1) send_escape("@");
  const uint32_t top_lines = static_cast<uint32_t>(std::max<int16_t>(y, 0)) / 8;
  for (uint32_t i = 0; i < top_lines; ++i) send_bytes("\r\n");
  send_escape("3");
  send_byte(0x18);
}

// Returns 0, kEscaped, kPrintReadFailed (at once) or kRowDataEnded.
int16_t dot_matrix_rows(uint16_t bpl) {
  const uint32_t image_columns =
      state.band_columns > state.left_columns ? state.band_columns - state.left_columns : 0;
  const uint32_t copied = std::min(image_columns, state.stored);
  SR_CHECK(copied == 0 || state.left_columns + copied <= kBandColumns);
  // Only the bytes a line can hold are kept: the rest of each row is only
  // walked over, to find where the next one starts.
  const std::span<uint8_t> line(line_buffer(), copied);
  clear_band();
  while (state.rows_left > 0) {
    int16_t decoded = kRowDecoded;
    int rows_in_band = 0;
    for (int r = 0; r < 8 && state.rows_left > 0; ++r) {
      decoded = decode_scan_line(line, bpl);
      if (decoded == kRowReadFailed) return decoded;
      if (decoded == kRowDataEnded) break;
      whiten_padding(line, state.width);
      uint8_t* band = band_buffer() + 8 * state.left_columns + r;
      for (uint32_t j = 0; j < copied; ++j) band[8 * j] = line[j];
      --state.rows_left;
      ++state.rows_printed;
      ++rows_in_band;
    }
    if (rows_in_band > 0) send_band();
    if (decoded == kRowDataEnded) return decoded;
    if (escape_pressed()) return kEscaped;
  }
  return kPrintDone;
}

// --- the print ------------------------------------------------------------------------

// Asks for the printer's status and sends the opening sequences. Returns 0,
// or kPrintNotReady with nothing sent.
int16_t print_begin(uint16_t bpl, int16_t x, int16_t y) {
  if ((printer_status(print_settings.printer_port) & kNotReadyMask) != 0) return kPrintNotReady;
  if (print_settings.printer_type == 1) {
    dot_matrix_begin(bpl, x, y);
  } else {
    laserjet_begin(bpl, x, y);
  }
  return kPrintDone;
}

void print_end() {
  if (print_settings.printer_type == 1) {
    if (print_settings.eject_last == 1) send_byte(12);
  } else {
    send_escape("*rB");
    if (print_settings.eject_last == 1) send_escape("&l0H");
  }
}

// Closes the port after the rows, noting whether every byte reached the
// printer; what went wrong is the status its bytes reported last.
void close_printer(uint16_t port) {
  const uint8_t status = printer_status(port);
  if (const int16_t closed = printer_close(port); closed != 0) {
    const uint8_t trouble = status & (printer::kTimeOut | printer::kIoError);
    const uint8_t at_close = closed == kCloseTimedOut ? printer::kTimeOut : printer::kIoError;
    state.undelivered = trouble != 0 ? trouble : at_close;
  }
}

// Closes the file on every way out.
struct OpenFile {
  int fd;
  ~OpenFile() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

uint16_t print_rows_printed() { return state.rows_printed; }

uint8_t print_undelivered() { return state.undelivered; }

int16_t format_decimal(uint32_t value, std::span<char, 10> out) {
  std::array<char, 10> reversed{};
  int16_t n = 0;
  do {
    reversed[static_cast<std::size_t>(n++)] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int16_t i = 0; i < n; ++i)
    out[static_cast<std::size_t>(i)] = reversed[static_cast<std::size_t>(n - 1 - i)];
  return n;
}

int16_t print_setup(uint16_t printer_port, uint16_t printer_type, int16_t resolution, int16_t scale,
                    int16_t reset_first, int16_t eject_last) {
  if (printer_type > 1) return kPrintBadType;
  print_settings.printer_type = printer_type;
  if (printer_port > 2) return kPrintBadPort;
  print_settings.printer_port = printer_port;
  print_settings.resolution = resolution;
  print_settings.scale = scale;
  print_settings.reset_first = reset_first;
  print_settings.eject_last = eject_last;
  return kPrintDone;
}

int16_t print_pcx_file(const char* file_name, int16_t x, int16_t y) {
  state = PrintState{};
  // Non-blocking open, so that a FIFO named as the image cannot hang us.
  const OpenFile file{open(file_name, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? kPrintNoFile : kPrintCannotOpen;
  if (decoder_start(file.fd) != kRowDecoded) return kPrintReadFailed;

  const std::span<const uint8_t> block = decoder_first_block();
  if (block.empty() || block[0] != pcx_manufacturer) return kPrintNotPcx;
  if (block.size() < pcx_header_bytes) return kPrintReadFailed;
  PcxHeader header;
  pcx_decode_header(block.first<pcx_header_bytes>(), header);
  if (header.bits_per_pixel != 1 || header.planes != 1) return kPrintNotMonochrome;
  // Rows and columns as 16-bit counts, so that tall images and corners below
  // zero print; 65536 rows (a count of 0) cannot be counted down.
  const uint16_t rows = pcx_row_count(header);
  const uint16_t columns = pcx_column_count(header);
  const uint16_t bpl = header.bytes_per_line;
  if (rows == 0 || bpl == 0) return kPrintNotPcx;

  state.rows_left = rows;
  state.width = columns == 0 ? 65536 : columns;
  state.scale = (print_settings.scale >= 1 && print_settings.scale <= 4) ? print_settings.scale : 0;
  const uint16_t port = print_settings.printer_port;
  if (print_begin(bpl, x, y) != kPrintDone) {
    printer_close(port);
    return kPrintNotReady;
  }
  const int16_t printed =
      print_settings.printer_type == 1 ? dot_matrix_rows(bpl) : laserjet_rows(bpl);
  if (printed != kRowReadFailed) print_end();
  close_printer(port);  // on a read failure too: what was sent still reaches the printer
  if (printed == kRowReadFailed) return kPrintReadFailed;
  if (printed == kEscaped) return kEscaped;
  return printed == kRowDataEnded ? kPrintReadFailed : kPrintDone;
}
