// SPDX-License-Identifier: MIT
// XMODEM framing: control characters and the two check values.
//
// Shared by the kit's engines and by sessionrun's own 1K-block sender, so
// both frame and verify blocks the same way. Header only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace xmodem {

constexpr uint8_t kSoh = 0x01;  // starts a 128-byte block
constexpr uint8_t kStx = 0x02;  // starts a 1024-byte block
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kBs = 0x08;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1A;  // fills the last block
constexpr uint8_t kCrcStart = 'C';

constexpr std::size_t kShortBlock = 128;
constexpr std::size_t kLongBlock = 1024;

// CRC-16 of XMODEM: polynomial 0x1021, initial 0, most significant bit
// first, no final inversion.
constexpr uint16_t crc16_update(uint16_t crc, uint8_t byte) {
  crc = static_cast<uint16_t>(crc ^ (uint16_t{byte} << 8));
  for (int bit = 0; bit < 8; ++bit)
    crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                         : static_cast<uint16_t>(crc << 1);
  return crc;
}

// The CRC of each byte value from 0, for a byte at a time: a block's check
// lies between the last byte received and the answer, and between the
// answer and the next block sent.
constexpr std::array<uint16_t, 256> kCrcTable = [] {
  std::array<uint16_t, 256> table{};
  for (std::size_t b = 0; b < table.size(); ++b)
    table[b] = crc16_update(0, static_cast<uint8_t>(b));
  return table;
}();

constexpr uint16_t crc16(std::span<const uint8_t> data) {
  uint16_t crc = 0;
  for (const uint8_t b : data)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[static_cast<uint8_t>((crc >> 8) ^ b)]);
  return crc;
}

// The low 8 bits of the sum of the data bytes.
constexpr uint8_t checksum(std::span<const uint8_t> data) {
  unsigned sum = 0;
  for (const uint8_t b : data) sum += b;
  return static_cast<uint8_t>(sum);
}

// The check value of "123456789", the usual test vector.
constexpr uint8_t kCrcVector[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc16(kCrcVector) == 0x31C3);
// The table gives what the bitwise rule gives, over a run of mixed bytes.
static_assert([] {
  std::array<uint8_t, 600> data{};
  uint16_t by_bits = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>(i * 37 + (i >> 3));
    by_bits = crc16_update(by_bits, data[i]);
  }
  return crc16(data) == by_bits;
}());

}  // namespace xmodem
