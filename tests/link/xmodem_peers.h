// SPDX-License-Identifier: MIT
// Far ends for transfer tests on the simulated kit: an XMODEM receiver that
// takes the frames the program sends, and a sender that feeds a receive
// engine, with faults drawn from a seed.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kits/serial/xmodem_frame.h"
#include "kits/sim/sim_kit.h"
#include "tests/support/crc16.h"
#include "tests/support/mt32.h"

namespace peers {

// One frame as it arrived at the far end.
struct Frame {
  uint8_t kind = 0;  // kSoh, kStx or kEot
  uint8_t number = 0;
  uint8_t complement = 0;
  std::string data;
  bool check_ok = false;
};

// Parses what the program sends into frames and answers each with the
// bytes `answer` returns (ACK by default). Bytes outside frames (cancel
// sequences) are kept in `loose`. `file` collects the data of in-order
// frames that were acknowledged.
class Receiver {
 public:
  explicit Receiver(bool crc) : crc_(crc) {}
  std::function<std::string(const Frame&, std::size_t index)> answer;
  // Ticks before the answer goes (none: at once). A receiver answering late
  // is busy until then: what it answers meanwhile goes behind, in order.
  std::function<uint32_t(const Frame&, std::size_t index)> delay;
  std::vector<Frame> frames;
  std::string loose;
  std::string file;

  void attach() {
    sim::set_peer([this](const sim::PeerEvent& e) {
      if (e.kind == sim::PeerEvent::byte) take(e.value);
      if (e.kind == sim::PeerEvent::tick && !start_.empty() && frames.empty() &&
          e.now >= start_from_ && (e.now - start_from_) % start_period_ == 0)
        sim::far_send(start_);
    });
  }

  // Sends the start character(s) at tick `from` and every `period` ticks
  // after, until the first frame arrives, as a receiver that keeps asking.
  void start_every(std::string start, uint32_t from, uint32_t period) {
    start_ = std::move(start);
    start_from_ = from;
    start_period_ = period;
  }

 private:
  void take(uint8_t b) {
    if (need_ == 0) {
      if (b == xmodem::kSoh || b == xmodem::kStx) {
        current_ = Frame{};
        current_.kind = b;
        raw_.clear();
        need_ = 2u + (b == xmodem::kStx ? 1024u : 128u) + (crc_ ? 2u : 1u);
      } else if (b == xmodem::kEot) {
        Frame f;
        f.kind = b;
        f.check_ok = true;
        finish(f);
      } else {
        loose.push_back(static_cast<char>(b));
      }
      return;
    }
    raw_.push_back(static_cast<char>(b));
    if (--need_ > 0) return;
    const std::size_t length = current_.kind == xmodem::kStx ? 1024 : 128;
    current_.number = static_cast<uint8_t>(raw_[0]);
    current_.complement = static_cast<uint8_t>(raw_[1]);
    current_.data = raw_.substr(2, length);
    const std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(current_.data.data()),
                                     length);
    if (crc_) {
      const uint16_t c = static_cast<uint16_t>((static_cast<uint8_t>(raw_[2 + length]) << 8) |
                                               static_cast<uint8_t>(raw_[3 + length]));
      current_.check_ok = c == testsupport::crc16(current_.data);
    } else {
      current_.check_ok = static_cast<uint8_t>(raw_[2 + length]) == xmodem::checksum(d);
    }
    finish(current_);
  }

  void finish(const Frame& f) {
    frames.push_back(f);
    const std::string reply = answer ? answer(f, frames.size() - 1) : std::string(1, xmodem::kAck);
    if (!reply.empty() && reply.back() == xmodem::kAck && f.kind != xmodem::kEot && f.check_ok &&
        f.number == expected_) {
      file += f.data;
      ++expected_;
    }
    if (reply.empty()) return;
    const uint32_t now = sim::now();
    uint32_t at = now + (delay ? delay(f, frames.size() - 1) : 0);
    if (static_cast<int32_t>(busy_until_ - at) >= 0) at = busy_until_ + 1;
    if (at == now) {
      sim::far_send(reply);
      return;
    }
    busy_until_ = at;
    sim::at(at, sim::send(reply));
  }

  bool crc_;
  std::string start_;
  uint32_t start_from_ = 0;
  uint32_t start_period_ = 1;
  std::size_t need_ = 0;
  Frame current_;
  std::string raw_;
  uint8_t expected_ = 1;
  uint32_t busy_until_ = 0;
};

// Faults a sender can be given, each a chance per frame sent.
struct Faults {
  double corrupt = 0;  // one byte of the frame altered
  double drop = 0;     // the frame never leaves
  double cut = 0;      // only part of the frame leaves
  double repeat = 0;   // an ACK is taken as lost: the same frame again
  double noise = 0;    // a few random bytes before the frame
  double byte = 0;     // one byte of the frame lost, doubled, hit, or an extra one behind it
};

// Sends `data` to a receive engine the way published senders do: waits for
// "C" or NAK, 1024-byte blocks while more than 896 bytes remain when
// `long_blocks`, SUB padding, EOT at the end, a frame again on NAK.
class Sender {
 public:
  Sender(std::string data, bool long_blocks, Faults faults = {}, uint32_t seed = 1)
      : data_(std::move(data)), long_blocks_(long_blocks), faults_(faults), rng_(seed) {}
  bool ignore_crc_start = false;  // a checksum-only sender: "C" means nothing
  int break_first = 0;            // the first this many frames arrive with a data byte flipped
  int cut_first = 0;              // the first this many frames lose their last byte
  bool done = false;              // EOT acknowledged
  bool cancelled = false;         // the engine sent CAN CAN
  int frames_sent = 0;

  void attach() {
    sim::set_peer([this](const sim::PeerEvent& e) {
      if (e.kind == sim::PeerEvent::byte) take(e.value);
    });
  }

  // What a receiver keeps of the data: every block whole, SUB-filled.
  static std::string padded(const std::string& data, bool long_blocks) {
    std::string out;
    std::size_t at = 0;
    while (at < data.size()) {
      const std::size_t len = (long_blocks && data.size() - at > 896) ? 1024 : 128;
      std::string block = data.substr(at, len);
      block.resize(len, static_cast<char>(xmodem::kSub));
      out += block;
      at += len;
    }
    return out;
  }

 private:
  void take(uint8_t b) {
    if (done || cancelled) return;
    if (b == xmodem::kCan) {
      if (last_ == xmodem::kCan) cancelled = true;
      last_ = b;
      return;
    }
    last_ = b;
    if (!started_) {
      if (b == xmodem::kNak || (b == xmodem::kCrcStart && !ignore_crc_start)) {
        started_ = true;
        crc_ = b == xmodem::kCrcStart;
        send_current();
      }
      return;
    }
    if (b == xmodem::kAck) {
      if (at_eot_) {
        done = true;
        return;
      }
      if (chance(faults_.repeat)) {
        send_current();
        return;
      }
      at_ += block_length();
      at_eot_ = at_ >= data_.size();
      ++number_;
      send_current();
    } else if (b == xmodem::kNak || b == xmodem::kCrcStart) {
      send_current();
    }
  }

  std::size_t block_length() const {
    return (long_blocks_ && data_.size() - at_ > 896) ? 1024 : 128;
  }

  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  void send_current() {
    ++frames_sent;
    std::string frame;
    at_eot_ = at_ >= data_.size();
    if (at_eot_) {
      frame.push_back(static_cast<char>(xmodem::kEot));
    } else {
      const std::size_t len = block_length();
      std::string block = data_.substr(at_, len);
      block.resize(len, static_cast<char>(xmodem::kSub));
      frame.push_back(static_cast<char>(len == 1024 ? xmodem::kStx : xmodem::kSoh));
      frame.push_back(static_cast<char>(number_));
      frame.push_back(static_cast<char>(255 - number_));
      frame += block;
      const std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(block.data()), len);
      if (crc_) {
        const uint16_t c = testsupport::crc16(block);
        frame.push_back(static_cast<char>(c >> 8));
        frame.push_back(static_cast<char>(c & 0xFF));
      } else {
        frame.push_back(static_cast<char>(xmodem::checksum(d)));
      }
    }
    if (chance(faults_.noise)) {
      std::string junk(1 + rng_() % 8, 0);
      for (char& c : junk) c = static_cast<char>('a' + rng_() % 26);
      sim::far_send(junk);
    }
    if (chance(faults_.drop)) return;
    if (chance(faults_.corrupt)) {
      const std::size_t i = rng_() % frame.size();
      frame[i] = static_cast<char>(frame[i] ^ static_cast<int>(1 + rng_() % 255));
    }
    if (frame.size() > 1 && chance(faults_.cut)) frame.resize(rng_() % frame.size());
    if (frame.size() > 1 && chance(faults_.byte)) {
      const std::size_t i = rng_() % frame.size();
      switch (rng_() % 4) {
        case 0: frame.erase(i, 1); break;
        case 1: frame.insert(i, 1, frame[i]); break;
        case 2: frame[i] = static_cast<char>(frame[i] ^ static_cast<char>(1 + rng_() % 255)); break;
        default: frame.insert(i + 1, 1, static_cast<char>(rng_())); break;
      }
    }
    if (frames_sent <= break_first && frame.size() > 3)
      frame[3] = static_cast<char>(frame[3] ^ 0x20);
    if (frames_sent <= cut_first && frame.size() > 3) frame.pop_back();
    sim::far_send(frame);
  }

  std::string data_;
  bool long_blocks_;
  Faults faults_;
  testsupport::Mt32 rng_;
  bool started_ = false;
  bool crc_ = false;
  bool at_eot_ = false;
  std::size_t at_ = 0;
  uint8_t number_ = 1;
  uint8_t last_ = 0;
};

// Bytes 0..255 in a pattern that shows a shifted or dropped byte.
inline std::string pattern(std::size_t size, uint32_t seed = 7) {
  std::string s(size, 0);
  testsupport::Mt32 rng(seed);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace peers
