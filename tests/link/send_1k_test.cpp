// SPDX-License-Identifier: MIT
// The 1K-block sender against a scripted receiver on the simulated kit:
// its start rule, block sizes, framing, error count and every failure.
#include "sessionrun/link/send_1k.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kits/sim/sim_kit.h"
#include "tests/link/xmodem_peers.h"
#include "tests/support/session_fixture.h"

namespace {

using peers::Frame;
using testsupport::ScratchDir;
using testsupport::write_file;

std::vector<std::string> statuses;

int16_t record_status(const char* text) {
  statuses.emplace_back(text);
  return 0;
}

bool shown(const std::string& text) {
  for (const std::string& s : statuses)
    if (s == text) return true;
  return false;
}

int count_shown(const std::string& text) {
  int n = 0;
  for (const std::string& s : statuses) n += s == text;
  return n;
}

const std::string kCancel = std::string(10, '\x18') + std::string(10, '\x08');
const std::string kAck(1, '\x06');
const std::string kNak(1, '\x15');

class Send1k : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // A fresh line and status record, for each test and each row of a table.
  void start() {
    sim::reset();
    statuses.clear();
    ASSERT_EQ(port_open(1, 3, kRxRingSize, kTxRingSize, 2400, 0, 1, 8, 1, 1), 0);
  }
  // Sends a file of `size` pattern bytes after the receiver has sent `start`.
  int16_t send(std::size_t size, const std::string& start, peers::Receiver& rx) {
    content = peers::pattern(size);
    write_file("up.bin", content);
    rx.attach();
    sim::at(2, sim::send(start));
    return send_1k(1, "up.bin", record_status, nullptr, 24);
  }
  ScratchDir dir;
  std::string content;
};

// The start rule: "K" starts with CRC, NAK with the checksum, one CAN or a
// "G" is an error, two CAN cancel, and only the first "C" goes uncounted.
TEST_F(Send1k, StartRule) {
  struct Case {
    const char* name;
    std::string start;
    int16_t result;
    const char* text;  // a status text that must have been shown, or ""
  };
  const std::vector<Case> cases = {
      {"K", "K", 0, ""},
      {"NAK", kNak, 0, "Falling back to checksum mode"},
      {"25 C then K", std::string(25, 'C') + "K", 0, ""},
      {"26 C", std::string(26, 'C'), kSendNoStart, ""},
      {"CAN and 23 G then K", std::string("\x18").append(23, 'G') + "K", 0, ""},
      {"CAN and 24 G", std::string("\x18").append(24, 'G'), kSendNoStart, ""},
      {"CAN CAN", "\x18\x18", kSendCancelled, "Remote end sent cancel code"},
      {"CAN G CAN", "\x18G\x18", kSendNoStart, ""},  // not in a row: counted, not cancelled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start());
    peers::Receiver rx(c.start.back() != '\x15');
    const int16_t r = send(300, c.start, rx);
    EXPECT_EQ(r, c.result);
    if (*c.text) { EXPECT_TRUE(shown(c.text)); }
    if (r == 0) {
      EXPECT_EQ(rx.file, peers::Sender::padded(content, true));
      for (const Frame& f : rx.frames) EXPECT_TRUE(f.check_ok);
      EXPECT_EQ(rx.loose, "");
    } else {
      EXPECT_TRUE(rx.frames.empty());
      EXPECT_EQ(rx.loose, kCancel);
    }
  }
}

TEST_F(Send1k, BlockSizesFollowWhatRemains) {
  struct Case {
    std::size_t size;
    std::string kinds;  // S for a 128-byte block, X for 1024, E for EOT
  };
  const std::vector<Case> cases = {
      {1, "SE"},    {128, "SE"},   {896, "SSSSSSSE"},   {897, "XE"},
      {1024, "XE"}, {1025, "XSE"}, {1920, "XSSSSSSSE"}, {1921, "XXE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_NO_FATAL_FAILURE(start());
    peers::Receiver rx(true);
    ASSERT_EQ(send(c.size, "K", rx), 0);
    std::string kinds;
    for (const Frame& f : rx.frames) kinds += f.kind == 0x01 ? 'S' : f.kind == 0x02 ? 'X' : 'E';
    EXPECT_EQ(kinds, c.kinds);
    ASSERT_FALSE(rx.frames.empty());
    EXPECT_EQ(rx.frames[0].number, 1);  // no header block
    EXPECT_EQ(rx.file, peers::Sender::padded(content, true));
    EXPECT_EQ(rx.file.substr(c.size), std::string(rx.file.size() - c.size, '\x1a'));
    EXPECT_TRUE(shown("File transmission complete"));
  }
}

TEST_F(Send1k, ChecksumFramingAfterNak) {
  peers::Receiver rx(false);  // verifies 8-bit checksums
  ASSERT_EQ(send(3000, kNak, rx), 0);
  ASSERT_EQ(rx.frames.size(), 4u);  // 1024, 1024, 1024 (952 left), EOT
  for (const Frame& f : rx.frames) EXPECT_TRUE(f.check_ok);
  EXPECT_EQ(rx.frames[0].kind, 0x02);
  EXPECT_EQ(rx.file, peers::Sender::padded(content, true));
}

TEST_F(Send1k, NakResendsTheSameBlockWithOneMoreError) {
  peers::Receiver rx(true);
  rx.answer = [](const Frame&, std::size_t i) { return i == 4 ? kNak : kAck; };
  ASSERT_EQ(send(8 * 1024, "K", rx), 0);
  ASSERT_GE(rx.frames.size(), 6u);
  EXPECT_EQ(rx.frames[4].number, 5);
  EXPECT_EQ(rx.frames[5].number, 5);
  EXPECT_EQ(rx.frames[5].data, rx.frames[4].data);
  EXPECT_TRUE(shown("Sending block 5   Errors: 0"));
  EXPECT_TRUE(shown("Sending block 5   Errors: 1"));
  EXPECT_TRUE(shown("Sending block 6   Errors: 1"));  // the count is never reset
  EXPECT_EQ(rx.file, peers::Sender::padded(content, true));
}

// Errors add up over the whole file: one refusal per block for 25 blocks.
TEST_F(Send1k, ErrorsAddUpOverTheFile) {
  peers::Receiver rx(true);
  int answers = 0;
  rx.answer = [&](const Frame&, std::size_t) {
    ++answers;
    return answers % 2 == 1 ? kNak : kAck;  // every block refused once
  };
  EXPECT_EQ(send(40 * 1024, "K", rx), kSendTooManyErrors);
  EXPECT_EQ(answers, 49);  // 24 blocks taken after one refusal each, the 25th refused
  EXPECT_TRUE(shown("Exceeded maximum error count"));
  EXPECT_EQ(rx.loose, kCancel);
}

TEST_F(Send1k, SilenceAndNoiseCountAsErrors) {
  peers::Receiver rx(true);
  rx.answer = [](const Frame&, std::size_t i) {
    return i % 2 ? std::string("xyz") : std::string();
  };
  EXPECT_EQ(send(4 * 1024, "K", rx), kSendTooManyErrors);
  // Block 1 unanswered, resent: 25 frames in all before giving up.
  EXPECT_EQ(rx.frames.size(), 25u);
  for (const Frame& f : rx.frames) EXPECT_EQ(f.number, 1);
}

TEST_F(Send1k, UnansweredEotIsSentAgain) {
  peers::Receiver rx(true);
  rx.answer = [](const Frame& f, std::size_t i) {
    return (f.kind == 0x04 && i == 1) ? std::string() : kAck;
  };
  ASSERT_EQ(send(100, "K", rx), 0);
  ASSERT_EQ(rx.frames.size(), 3u);
  EXPECT_EQ(rx.frames[1].kind, 0x04);
  EXPECT_EQ(rx.frames[2].kind, 0x04);
  EXPECT_EQ(count_shown("File transmission complete"), 2);
}

TEST_F(Send1k, BlockNumbersWrapAt256) {
  peers::Receiver rx(true);
  ASSERT_EQ(send(257 * 1024, "K", rx), 0);
  ASSERT_EQ(rx.frames.size(), 258u);
  EXPECT_EQ(rx.frames[254].number, 255);
  EXPECT_EQ(rx.frames[255].number, 0);
  EXPECT_EQ(rx.frames[255].complement, 255);
  EXPECT_EQ(rx.frames[256].number, 1);
  EXPECT_EQ(rx.file, peers::Sender::padded(content, true));
  EXPECT_TRUE(shown("Sending block 256   Errors: 0"));
}

TEST_F(Send1k, TwoCanInARowWhileSendingCancel) {
  peers::Receiver rx(true);
  rx.answer = [](const Frame& f, std::size_t) {
    return f.number == 2 ? std::string("\x18") : kAck;  // a block and its resending
  };
  EXPECT_EQ(send(4 * 1024, "K", rx), kSendCancelled);
  EXPECT_FALSE(shown("Remote end sent cancel code"));
  EXPECT_EQ(rx.frames.size(), 3u);
  EXPECT_EQ(rx.loose, kCancel);
}

// The same cancel while the transmitter is held, the block still queued:
// it answers no start, so it shows no text either.
TEST_F(Send1k, TwoCanWhileHeldCancelWithoutAText) {
  write_file("up.bin", peers::pattern(2048));
  sim::at(1, sim::hold_tx(true));
  sim::at(2, sim::send("K"));
  sim::at(40, sim::send("\x18\x18"));
  EXPECT_EQ(send_1k(1, "up.bin", record_status, nullptr, 24), kSendCancelled);
  EXPECT_TRUE(shown("Sending block 1   Errors: 0"));
  EXPECT_FALSE(shown("Remote end sent cancel code"));
  EXPECT_LT(sim::now(), 200u);
}

TEST_F(Send1k, EmptyFileFailsAfterTheStart) {
  peers::Receiver rx(true);
  EXPECT_EQ(send(0, "K", rx), kSendEmptyFile);
  EXPECT_TRUE(rx.frames.empty());
  EXPECT_EQ(sim::sent(), kCancel);
}

TEST_F(Send1k, MissingFileFailsAtOnce) {
  EXPECT_EQ(send_1k(1, "absent.bin", record_status, nullptr, 24), kSendOpenFailed);
  EXPECT_TRUE(shown("Opening file absent.bin"));
  EXPECT_TRUE(shown("Failed to open file"));
  EXPECT_EQ(sim::sent(), kCancel);
}

TEST_F(Send1k, AbortKeyWhileWaitingForTheStart) {
  write_file("up.bin", "data");
  sim::key_at(30, 'a');  // other keys are dropped
  sim::key_at(40, 24);
  EXPECT_EQ(send_1k(1, "up.bin", record_status, nullptr, 24), kSendAborted);
  EXPECT_TRUE(shown("User hit abort key"));
  EXPECT_EQ(sim::sent(), kCancel);
  EXPECT_LT(sim::now(), 120u);
}

TEST_F(Send1k, RefusedByteFailsTheBlock) {
  write_file("up.bin", "data");
  // The start comes, and from then on the transmit ring takes nothing.
  sim::set_peer([](const sim::PeerEvent& e) {
    if (e.kind == sim::PeerEvent::tick && e.now == 2) {
      sim::refuse_tx(true);
      sim::far_send("K");
    }
  });
  EXPECT_EQ(send_1k(1, "up.bin", record_status, nullptr, 24), kSendBlockRefused);
  EXPECT_TRUE(shown("Error sending first character"));
  EXPECT_EQ(sim::sent(), "");
}

}  // namespace
