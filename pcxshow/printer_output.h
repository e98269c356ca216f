// SPDX-License-Identifier: MIT
// Printing a monochrome PCX on a LaserJet (PCL raster) or an Epson-style
// dot-matrix printer (ESC/P bit images).
#pragma once

#include <cstdint>
#include <span>

#include "pcxshow/escaped.h"

// The printer and how to print on it; lives for the whole run.
struct PrintSettings {
  uint16_t printer_type = 0;  // 0 LaserJet, 1 dot matrix
  uint16_t printer_port = 0;  // printer port 0..2 (0 is LPT1)
  int16_t resolution = 1;     // LaserJet: 1 is 300 dpi, anything else 150 dpi
  int16_t scale = 0;          // LaserJet: 0 none, 1 3/4, 2 1/2, 3 1/4, 4 double
  int16_t reset_first = 1;    // 1: reset the printer before the image
  int16_t eject_last = 1;     // 1: eject the page after the image
};
extern PrintSettings print_settings;

// Results of print_setup and print_pcx_file (and kEscaped after Esc).
inline constexpr int16_t kPrintDone = 0;
inline constexpr int16_t kPrintCannotOpen = -1;
inline constexpr int16_t kPrintReadFailed = -3;
inline constexpr int16_t kPrintNotPcx = -5;
inline constexpr int16_t kPrintNoFile = -14;
inline constexpr int16_t kPrintBadType = -16;
inline constexpr int16_t kPrintBadPort = -17;
inline constexpr int16_t kPrintNotReady = -18;
inline constexpr int16_t kPrintNotMonochrome = -19;

// Stores the settings. Returns 0; -16 when printer_type is above 1; -17
// when printer_port is above 2 (a valid printer_type is stored even then).
int16_t print_setup(uint16_t printer_port, uint16_t printer_type, int16_t resolution, int16_t scale,
                    int16_t reset_first, int16_t eject_last);

// Prints the PCX file with its top-left corner at (x, y) printer dots;
// x = y = -1 is the LaserJet's current position, other negative values
// count as 0. Nothing is allocated; bytes go to the printer port one by one.
// Returns:
//    0  printed
//   -1  the file cannot be opened        -14  the file does not exist
//   -3  a block cannot be read: at once, without the closing sequence; or
//       the data ends before the last row: the rows end there and the page
//       is closed as usual
//   -5  byte 0 is not 10, or the header gives no bytes per line or
//       65536 rows (rows are the 16-bit difference of the corners plus 1)
//  -19  not one plane of one bit per pixel
//  -18  the printer is not ready (nothing sent)
//  -20  Esc was pressed (the closing sequence is still sent)
int16_t print_pcx_file(const char* file_name, int16_t x, int16_t y);

// Image rows the last print_pcx_file sent to the printer (rows a scale
// leaves out count as sent): 0 when it sent none.
uint16_t print_rows_printed();

// 0 when every byte the last print_pcx_file sent reached the printer;
// otherwise printer::kTimeOut (it stopped taking bytes) or
// printer::kIoError (a write failed, a connection was reset). The print's
// result does not tell: the status of each byte is not examined.
uint8_t print_undelivered();

// Writes `value` in decimal ASCII, no leading zeros ("0" for zero), into
// `out` (room for 10 digits). Returns the number of digits.
int16_t format_decimal(uint32_t value, std::span<char, 10> out);
