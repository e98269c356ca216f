// ZSoft PCX run-length decoding over fixed 4096-byte blocks of the file.
#include "pcxshow/scan_line_decoder.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t kBlockSize = 4096;
constexpr std::size_t kBlockReserve = 10;  // re-read with the next block
constexpr std::size_t kHeaderSize = 128;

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
    const ssize_t n =
        pread(decoder.fd, decoder.block.data() + got, kBlockSize - got, offset + static_cast<off_t>(got));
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

// Writes `count` copies of `value` at row position `at`, keeping only what
// falls inside the caller's buffer.
inline void emit(std::span<uint8_t> row, uint32_t at, uint32_t count, uint8_t value) {
  if (at >= row.size()) return;
  const std::size_t kept = std::min<std::size_t>(count, row.size() - at);
  std::memset(row.data() + at, value, kept);
}

}  // namespace

int16_t decoder_start(int fd) {
  decoder = ScanDecoder{};
  decoder.fd = fd;
  if (read_block(0) != kRowDecoded) return kRowReadFailed;
  decoder.position = std::min(kHeaderSize, decoder.block_length);
  return kRowDecoded;
}

std::span<const uint8_t> decoder_first_block() { return {decoder.block.data(), decoder.block_length}; }

int16_t decode_scan_line(std::span<uint8_t> row, uint32_t length) {
  // Each pass decodes the row from its start; a pass that runs out of block
  // reads the next block at the row's first byte. A second pass over a block
  // that starts at the row and is not the last one means the row cannot fit.
  for (int pass = 0; pass < 3; ++pass) {
    uint32_t filled = std::min<uint32_t>(decoder.carry_count, length);
    emit(row, 0, filled, decoder.carry_value);
    uint8_t carry_count = static_cast<uint8_t>(decoder.carry_count - filled);
    uint8_t carry_value = decoder.carry_value;
    std::size_t at = decoder.position;
    const std::size_t end = decoder.usable_end;
    bool block_ended = false;
    while (filled < length) {
      if (at >= end) {
        block_ended = true;
        break;
      }
      uint8_t count = 1;
      uint8_t value = decoder.block[at];
      if ((value & 0xC0) == 0xC0) {
        if (at + 1 >= end) {
          block_ended = true;
          break;
        }
        count = value & 0x3F;
        value = decoder.block[at + 1];
        at += 2;
      } else {
        at += 1;
      }
      const uint32_t used = std::min<uint32_t>(count, length - filled);
      emit(row, filled, used, value);
      filled += used;
      carry_count = static_cast<uint8_t>(count - used);
      carry_value = value;
    }
    if (!block_ended) {
      decoder.position = at;
      decoder.carry_count = carry_count;
      decoder.carry_value = carry_value;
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
