// SPDX-License-Identifier: MIT
// The XMODEM CRC-16 (polynomial 0x1021, start 0, MSB first), written out
// for the tests' far ends and checks, apart from the kit's own copy so that
// a fault there cannot agree with itself.
#pragma once

#include <cstdint>
#include <string_view>

namespace testsupport {

constexpr uint16_t crc16(std::string_view data) {
  uint16_t crc = 0;
  for (const char ch : data) {
    crc = static_cast<uint16_t>(crc ^ (static_cast<uint8_t>(ch) << 8));
    for (int i = 0; i < 8; ++i) {
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// The check value of the published CRC-16/XMODEM.
static_assert(crc16("123456789") == 0x31C3);

}  // namespace testsupport
