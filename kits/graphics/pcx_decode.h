// SPDX-License-Identifier: MIT
// The bytes of a ZSoft PCX file as everything here reads them: the 128-byte
// header and the run-length coding of the scan lines. The graphics kit's
// loader streams a file through the work buffer; the printer decodes it a
// block at a time and must be able to start a row again. Both decode with
// pcx_decode_runs and keep their own buffering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kits/graphics/graphics_kit.h"

inline constexpr std::size_t pcx_header_bytes = 128;
inline constexpr uint8_t pcx_manufacturer = 10;

// Fills `header` from the file's first 128 bytes (16-bit words little-endian).
void pcx_decode_header(std::span<const uint8_t, pcx_header_bytes> bytes, PcxHeader& header);

// The header's rows and columns as 16-bit counts: the unsigned 16-bit
// difference of the corners plus one, so corners below zero and images of
// up to 65535 rows count right. 0 stands for 65536.
uint16_t pcx_row_count(const PcxHeader& header);
uint16_t pcx_column_count(const PcxHeader& header);

// Where the decoding of one scan line stands: bytes of it filled so far, and
// a run still to be written out (count and value), which may come over from
// the line before.
struct PcxRunState {
  uint32_t filled = 0;
  uint8_t carry_count = 0;
  uint8_t carry_value = 0;
};

// Decodes from `in` until the line holds `length` bytes or `in` runs out: a
// byte with both top bits set gives a count (its low 6 bits) for the byte
// after it, any other byte stands for itself. The carried run is written
// first. A run longer than the rest of the line stays carried in `state`. Of
// the line only the first line.size() bytes are kept; the rest is decoded
// and dropped. A count byte whose value is not in `in` is left unconsumed.
// Returns the bytes of `in` consumed; the line is full when state.filled
// reaches `length`.
std::size_t pcx_decode_runs(std::span<const uint8_t> in, std::span<uint8_t> line, uint32_t length,
                            PcxRunState& state);
