// SPDX-License-Identifier: MIT
// The service's side of a database download on the simulated line, for
// whole-session tests: asked for with "get rates", it answers "Ok", sends
// the data in 128-byte blocks on the receiver's start character ("C" for
// the CRC, NAK for the checksum), each block again on a NAK, EOT after the
// last ACK, and its closing line `closing_delay` ticks after the EOT is
// acknowledged (well after the pause that ends a receive). With `refuse`
// it cancels the transfer instead of sending the first block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "kits/sim/sim_kit.h"
#include "tests/support/crc16.h"

namespace testsupport {

struct ServiceSender {
  std::string data;
  bool refuse = false;
  std::string closing = "Transfer complete\r\n";
  uint32_t closing_delay = 100;

  // Its own state.
  std::string line;         // what the program sent before the request
  bool crc = true;          // the check the receiver asked for
  int number = 0;           // the block sent last
  uint32_t closing_at = 0;  // tick of the closing line, once it is due
  enum { idle, waiting_start, block_sent, eot_sent, done } state = idle;

  int blocks() const { return std::max(1, static_cast<int>((data.size() + 127) / 128)); }

  std::string block(int n) const {
    std::string payload =
        data.substr(std::min(data.size(), static_cast<std::size_t>(n - 1) * 128), 128);
    payload.resize(128, '\x1a');
    std::string b{'\x01', static_cast<char>(n), static_cast<char>(255 - n)};
    b += payload;
    if (crc) {
      const uint16_t c = crc16(payload);
      b += static_cast<char>(c >> 8);
      b += static_cast<char>(c & 0xff);
    } else {
      unsigned sum = 0;
      for (const char ch : payload) sum += static_cast<unsigned char>(ch);
      b += static_cast<char>(sum & 0xff);
    }
    return b;
  }

  void on(const sim::PeerEvent& e) {
    constexpr char kAck = 0x06, kNak = 0x15, kEot = 0x04, kCan = 0x18;
    if (e.kind == sim::PeerEvent::tick) {
      if (state == done && closing_at != 0 && e.now == closing_at) sim::far_send(closing);
      return;
    }
    const char c = static_cast<char>(e.value);
    switch (state) {
      case idle:
        line += c;
        if (line.ends_with("get rates\r")) {
          sim::far_send("\r\nOk, sending RATES\r\n");
          state = waiting_start;
        }
        break;
      case waiting_start:
        if (c != 'C' && c != kNak) break;
        if (refuse) {
          sim::far_send(std::string{kCan, kCan});
          state = done;
          break;
        }
        crc = c == 'C';
        number = 1;
        sim::far_send(block(number));
        state = block_sent;
        break;
      case block_sent:
        if (c == kNak) {
          sim::far_send(block(number));
        } else if (c == kAck && number < blocks()) {
          sim::far_send(block(++number));
        } else if (c == kAck) {
          sim::far_send(std::string{kEot});
          state = eot_sent;
        }
        break;
      case eot_sent:
        if (c == kAck) {
          closing_at = e.now + closing_delay;
          state = done;
        } else if (c == kNak) {
          sim::far_send(std::string{kEot});
        }
        break;
      case done: break;
    }
  }
};

}  // namespace testsupport
