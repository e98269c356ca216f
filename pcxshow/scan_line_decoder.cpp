// SPDX-License-Identifier: MIT
// ZSoft PCX scan lines decoded over fixed 4096-byte blocks of the file, so
// that a row cut by the end of a block can be decoded again from the next.
#include "pcxshow/scan_line_decoder.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "kits/graphics/pcx_decode.h"
#include "kits/support/check.h"

namespace {

constexpr std::size_t kBlockSize = 4096;
constexpr std::size_t kBlockReserve = 10;  // re-read with the next block

// Decoder state, valid during one print.
struct ScanDecoder {
  int fd = -1;
  off_t block_offset = 0;  // file offset of block[0]
  std::size_t block_length = 0;
  std::size_t usable_end = 0;  // bytes of the block that may be decoded
  std::size_t position = 0;    // first byte not yet consumed
  bool final_block = false;    // the block reaches the end of the file
  uint8_t carry_count = 0;     // a run carried over from the previous row
  uint8_t carry_value = 0;
  std::array<uint8_t, kBlockSize> block{};
};

ScanDecoder decoder;

// Reads up to one block from `offset`. A short read means the end of the
// file, so that block is final and used whole; a full block keeps its last
// bytes back for the next one, which starts where decoding stopped.
int16_t read_block(off_t offset) {
  std::size_t got = 0;
  while (got < kBlockSize) {
    const ssize_t n = pread(decoder.fd, decoder.block.data() + got, kBlockSize - got,
                            offset + static_cast<off_t>(got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return kRowReadFailed;
    }
  }
  decoder.block_offset = offset;
  decoder.block_length = got;
  decoder.final_block = got < kBlockSize;
  decoder.usable_end = decoder.final_block ? got : got - kBlockReserve;
  decoder.position = 0;
  return kRowDecoded;
}

}  // namespace

int16_t decoder_start(int fd) {
  decoder = ScanDecoder{};
  decoder.fd = fd;
  if (read_block(0) != kRowDecoded) return kRowReadFailed;
  decoder.position = std::min(pcx_header_bytes, decoder.block_length);
  return kRowDecoded;
}

std::span<const uint8_t> decoder_first_block() {
  return {decoder.block.data(), decoder.block_length};
}

int16_t decode_scan_line(std::span<uint8_t> row, uint32_t length) {
  // Each pass decodes the row from its start; a pass that runs out of block
  // reads the next block at the row's first byte. A second pass over a block
  // that starts at the row and is not the last one means the row cannot fit.
  for (int pass = 0; pass < 3; ++pass) {
    SR_CHECK(decoder.position <= decoder.usable_end && decoder.usable_end <= decoder.block_length);
    PcxRunState runs{0, decoder.carry_count, decoder.carry_value};
    const std::span<const uint8_t> unread(decoder.block.data() + decoder.position,
                                          decoder.usable_end - decoder.position);
    const std::size_t used = pcx_decode_runs(unread, row, length, runs);
    if (runs.filled == length) {
      decoder.position += used;
      decoder.carry_count = runs.carry_count;
      decoder.carry_value = runs.carry_value;
      return kRowDecoded;
    }
    if (decoder.final_block) return kRowDataEnded;
    if (decoder.position == 0 && pass > 0) return kRowReadFailed;
    if (read_block(decoder.block_offset + static_cast<off_t>(decoder.position)) != kRowDecoded) {
      return kRowReadFailed;
    }
  }
  return kRowReadFailed;
}
