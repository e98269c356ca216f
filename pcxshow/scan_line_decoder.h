// SPDX-License-Identifier: MIT
// Resumable decoding of PCX scan lines for the printer, a 4096-byte block of
// the file at a time, with a run carried from one row into the next. The
// runs themselves are decoded by the graphics kit's pcx_decode_runs, as the
// kit's loader decodes them; the blocks and the starting again are the
// printer's own.
#pragma once

#include <cstdint>
#include <span>

inline constexpr int16_t kRowDecoded = 0;
inline constexpr int16_t kRowDataEnded = 1;  // the file ends before the row is full
inline constexpr int16_t kRowReadFailed = -3;

// Reads the first block of the open file `fd` from offset 0 and places the
// decoder on byte 128, with no carried run. Returns 0 or kRowReadFailed.
int16_t decoder_start(int fd);

// The first block as read by decoder_start: the header is its first 128
// bytes when it holds that many.
std::span<const uint8_t> decoder_first_block();

// Decodes one row of `length` bytes. The first row.size() bytes go into
// `row` (at most `length` of them); the rest of the row is decoded and
// dropped, so a row wider than the caller's buffer still keeps the file in
// step. A run that overflows the row is carried into the next one, and a
// row filled by a carried run alone consumes no bytes.
//
// A row is decoded from one block. When the block ends first, nothing is
// committed: the next block is read from the first byte not yet consumed and
// the row is decoded again from its start. All but the last 10 bytes of a
// block are used, except for the file's final block, which is used whole.
//
// Returns kRowDecoded; kRowDataEnded when the file ends before the row is
// full (the partial row is not committed); kRowReadFailed when a block
// cannot be read, or when the encoded row is longer than a block can hold.
int16_t decode_scan_line(std::span<uint8_t> row, uint32_t length);
