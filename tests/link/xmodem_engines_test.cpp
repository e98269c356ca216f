// The kit's XMODEM engines on the simulated kit: clean transfers, every
// protocol rule, and receivers against senders that corrupt, drop, cut and
// repeat frames (seeded: a failure names its seed and replays exactly).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kits/serial/xmodem_link.h"
#include "kits/sim/sim_kit.h"
#include "kits/serial/serial_kit.h"
#include "tests/link/xmodem_peers.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::read_file;
using testsupport::ScratchDir;
using testsupport::write_file;

// Filled by record_status and searched by shown(). fresh() empties it, or a text from an earlier
// case could satisfy a later check.
std::vector<std::string> statuses;

int16_t record_status(const char* text) {
  EXPECT_LE(std::string(text).size(), 85u);
  statuses.emplace_back(text);
  return 0;
}

// Compares whole texts and ignores their order, so a message with extra words or numbers does not
// match.
bool shown(const std::string& text) {
  for (const std::string& s : statuses)
    if (s == text) return true;
  return false;
}

using Engine = int16_t (*)(int16_t, const char*, XferStatusFn, XferIdleFn, int16_t);

const std::string kCancel = std::string(10, '\x18') + std::string(10, '\x08');

// Builds one XMODEM frame: SOH or STX, the block number, its complement, the padded data, then a
// CRC-16 with the high byte first or a one-byte checksum. The check covers the data only, not the
// header.
std::string frame(uint8_t number, const std::string& data, bool crc) {
  std::string block = data;
  // 128 bytes still make a short block, while 129 become a 1K block with 895 bytes of SUB. Data
  // over 1024 bytes would be cut, so callers must stay within that.
  block.resize(data.size() > 128 ? 1024 : 128, '\x1a');
  std::string f(1, block.size() == 1024 ? '\x02' : '\x01');
  f.push_back(static_cast<char>(number));
  // The number and its complement add up to 255: block 1 is sent as 1, 254.
  f.push_back(static_cast<char>(255 - number));
  f += block;
  const std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  if (crc) {
    const uint16_t c = xmodem::crc16(d);
    f.push_back(static_cast<char>(c >> 8));
    f.push_back(static_cast<char>(c & 0xFF));
  } else {
    f.push_back(static_cast<char>(xmodem::checksum(d)));
  }
  return f;
}

// Answers the receiver's n-th request (its start character, ACK or NAK)
// with replies[n]; nothing once the replies run out.
void scripted_sender(std::vector<std::string> replies) {
  // The counter lives in the closure, so each script starts at its first reply. Other bytes use up
  // no reply, which keeps a cancel sequence (CAN and BS) from setting off the rest of the script.
  sim::set_peer([replies = std::move(replies), n = std::size_t{0}](const sim::PeerEvent& e) mutable {
    if (e.kind != sim::PeerEvent::byte) return;
    if (e.value != 'C' && e.value != 0x15 && e.value != 0x06) return;
    if (n < replies.size()) sim::far_send(replies[n++]);
  });
}

class XmodemEngines : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // Also called between cases in one test, so that line, clock and recorded statuses start anew
  // for each.
  void fresh() {
    sim::reset();
    statuses.clear();
    ASSERT_EQ(port_open(1, 3, kRxRingSize, kTxRingSize, 2400, 0, 1, 8, 1, 1), 0);
  }
  // 24 is the abort key, the one AbortKeyCancels presses; no idle callback is given.
  int16_t receive(Engine engine) { return engine(1, "down.bin", record_status, nullptr, 24); }
  ScratchDir dir;
};

TEST_F(XmodemEngines, CleanReceives) {
  struct Case {
    const char* name;
    Engine engine;
    bool long_blocks;
    bool checksum_only;  // the sender ignores "C"
    const char* text;
  };
  const std::vector<Case> cases = {
      {"checksum", xfer_xmodem_receive, false, false, "Transfer complete"},
      {"checksum, 1K blocks", xfer_xmodem_receive, true, false, "Transfer complete"},
      {"1K CRC", xfer_1k_receive, true, false, "Transfer complete"},
      {"1K, 128-byte blocks", xfer_1k_receive, false, false, "Transfer complete"},
      {"1K falls back", xfer_1k_receive, true, true, "Falling back to checksum mode"},
  };
  for (const Case& c : cases) {
    // The sizes sit on block edges: no data at all, one short block exactly (128), seven of them
    // (896), one byte more, and one byte past a 1K block.
    for (const std::size_t size : {0u, 1u, 128u, 896u, 897u, 1025u, 5000u}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size));
      fresh();
      const std::string data = peers::pattern(size);
      peers::Sender tx(data, c.long_blocks);
      // With "C" ignored, the transfer can start only after the receiver has given up on CRC and
      // sent a NAK.
      tx.ignore_crc_start = c.checksum_only;
      tx.attach();
      ASSERT_EQ(receive(c.engine), 0);
      EXPECT_TRUE(tx.done);
      EXPECT_EQ(read_file("down.bin"), peers::Sender::padded(data, c.long_blocks));
      EXPECT_TRUE(shown(c.text));
    }
  }
}

TEST_F(XmodemEngines, StartCharactersAndFallbackTiming) {
  // Nobody there: three "C" three seconds apart, then NAK every ten seconds.
  EXPECT_EQ(receive(xfer_1k_receive), kXferNoStart);
  // sent_ticks() runs parallel to these bytes: entries 0 to 2 are the "C"s and entry 3 is the
  // first NAK. At 18 ticks a second, 54 is three seconds and 180 is ten.
  EXPECT_EQ(sim::sent(), "CCC" + std::string(10, '\x15') + kCancel);
  const std::vector<uint32_t>& at = sim::sent_ticks();
  EXPECT_EQ(at[1] - at[0], 54u);
  EXPECT_EQ(at[3] - at[2], 54u);
  EXPECT_EQ(at[4] - at[3], 180u);
  EXPECT_TRUE(shown("Sender did not start"));

  fresh();
  EXPECT_EQ(receive(xfer_xmodem_receive), kXferNoStart);
  // The checksum engine never asks for CRC, so there is no "C" before its ten NAKs.
  EXPECT_EQ(sim::sent(), std::string(10, '\x15') + kCancel);
}

TEST_F(XmodemEngines, RepeatedBlockIsAcknowledgedAndDropped) {
  const std::string a = peers::pattern(128, 1), b = peers::pattern(128, 2);
  // A sender repeats a block when the ACK for it was lost. The receiver must acknowledge again or
  // the sender would never move on, but write the data only once. Each request draws one reply:
  // "C" gets block 1, and the four ACKs answer block 1, its repeat, block 2 and EOT.
  scripted_sender({frame(1, a, true), frame(1, a, true), frame(2, b, true), "\x04"});
  ASSERT_EQ(receive(xfer_1k_receive), 0);
  EXPECT_EQ(read_file("down.bin"), a + b);
  EXPECT_EQ(sim::sent(), "C\x06\x06\x06\x06");
}

TEST_F(XmodemEngines, BlockOutOfSequenceCancels) {
  const std::string a = peers::pattern(128, 1);
  // After block 1, number 3 is neither the expected 2 nor a repeat of 1. A block is missing, and
  // asking again could not bring it back.
  scripted_sender({frame(1, a, false), frame(3, a, false)});
  EXPECT_EQ(receive(xfer_xmodem_receive), kXferOutOfSequence);
  EXPECT_TRUE(shown("Block out of sequence"));
  EXPECT_EQ(sim::sent(), "\x15\x06" + kCancel);
  EXPECT_EQ(read_file("down.bin"), a);  // whole blocks already written stay
}

TEST_F(XmodemEngines, CanCanFromTheSenderEndsTheReceive) {
  const std::string a = peers::pattern(128, 1);
  scripted_sender({frame(1, a, true), "\x18\x18"});
  EXPECT_EQ(receive(xfer_1k_receive), kXferCancelled);
  EXPECT_TRUE(shown("Remote end sent cancel code"));
  EXPECT_EQ(sim::sent(), "C\x06");  // nothing to cancel any more
}

TEST_F(XmodemEngines, LoneCanIsAnError) {
  const std::string a = peers::pattern(128, 1);
  // One CAN may be line noise, so it only costs a retry; it takes two in a row to cancel, as in
  // the test above.
  scripted_sender({"\x18", frame(1, a, true), "\x04"});
  ASSERT_EQ(receive(xfer_1k_receive), 0);
  EXPECT_EQ(read_file("down.bin"), a);
}

// Until a block has been taken, a bad one is asked for again with "C": a
// NAK would start a sender that had not begun yet (the bad block was noise)
// in checksum mode, and no CRC block would ever check.
TEST_F(XmodemEngines, BadFirstBlockIsAskedForWithTheStartCharacter) {
  const std::string a = peers::pattern(128, 1);
  std::string corrupt = frame(1, a, true);
  // Index 10 is the eighth data byte, after the three header bytes. The header stays valid and
  // only the CRC can catch the change.
  corrupt[10] ^= 0x40;
  struct Case {
    const char* name;
    std::string first;
  };
  for (const Case& c : {Case{"corrupt block", corrupt}, Case{"lone SOH", "\x01"}}) {
    SCOPED_TRACE(c.name);
    fresh();
    scripted_sender({c.first, frame(1, a, true), "\x04"});
    ASSERT_EQ(receive(xfer_1k_receive), 0);
    EXPECT_EQ(read_file("down.bin"), a);
    // The first "C" drew the bad block and the second the good one; the two ACKs answer block 1
    // and EOT.
    EXPECT_EQ(sim::sent(), "CC\x06\x06");
  }
}

// A stray byte that looks like EOT must not end the file: only EOT followed
// by silence (or a second EOT) does.
TEST_F(XmodemEngines, EotFollowedByDataIsNoise) {
  const std::string a = peers::pattern(128, 1), b = peers::pattern(128, 2);
  // Block 2 appears twice so that the script works either way: if the receiver asks again after
  // the noise, it gets the second copy; if it takes the block behind the stray EOT, the copy is a
  // repeat and is dropped.
  scripted_sender({frame(1, a, true), "\x04" + frame(2, b, true), frame(2, b, true), "\x04"});
  ASSERT_EQ(receive(xfer_1k_receive), 0);
  EXPECT_EQ(read_file("down.bin"), a + b);
}

TEST_F(XmodemEngines, AbortKeyCancels) {
  const std::string a = peers::pattern(128, 1);
  scripted_sender({frame(1, a, true)});  // then silence
  // Keys other than the abort key must leave the transfer running. Both keys fall into the wait
  // after block 1, before any new request is sent, so only the cancel sequence follows the ACK.
  sim::key_at(100, 'q');
  sim::key_at(120, 24);
  EXPECT_EQ(receive(xfer_1k_receive), kXferAborted);
  EXPECT_TRUE(shown("User hit abort key"));
  EXPECT_EQ(sim::sent(), "C\x06" + kCancel);
  EXPECT_EQ(read_file("down.bin"), a);
}

TEST_F(XmodemEngines, CarrierLossEndsTheWait) {
  sim::at(30, sim::carrier(false));
  EXPECT_EQ(receive(xfer_xmodem_receive), kXferCarrierLost);
  // Ten NAKs at 180 ticks each would take about 1800, so a result before tick 200 shows that the
  // lost carrier ended the wait and not the retry limit.
  EXPECT_LT(sim::now(), 200u);
}

TEST_F(XmodemEngines, ReceiveIntoAnUnwritablePlaceFails) {
  EXPECT_EQ(xfer_1k_receive(1, "no/such/dir.bin", record_status, nullptr, 24), kXferFileError);
  EXPECT_TRUE(shown("Failed to open file"));
  // No start character goes out when the file cannot be opened, but the cancel sequence does, so a
  // waiting sender is told.
  EXPECT_EQ(sim::sent(), kCancel);
}

TEST_F(XmodemEngines, ReceiveTruncatesAnExistingFile) {
  // The old file is longer than the new one, so anything not truncated would show up after the new
  // data.
  write_file("down.bin", std::string(5000, 'x'));
  peers::Sender tx("short", true);
  tx.attach();
  ASSERT_EQ(receive(xfer_1k_receive), 0);
  EXPECT_EQ(read_file("down.bin"), peers::Sender::padded("short", true));
}

// Every file either arrives intact or the transfer fails and says so; a
// failed one keeps only whole blocks of the file's beginning.
TEST_F(XmodemEngines, FaultySendersNeverCorruptTheFile) {
  struct Storm {
    const char* name;
    peers::Faults faults;
    // 0 has a second meaning further down: such a storm must also make at least one run fail,
    // which shows that its faults really bite.
    int min_intact;  // of 60 runs per engine
  };
  const std::vector<Storm> storms = {
      {"light", {0.08, 0.05, 0.05, 0.08, 0.05}, 58},
      {"heavy", {0.35, 0.15, 0.15, 0.2, 0.2}, 0},
  };
  struct Mode {
    const char* name;
    Engine engine;
    bool long_blocks;
  };
  const std::vector<Mode> modes = {{"xmodem", xfer_xmodem_receive, false},
                                   {"1k", xfer_1k_receive, true}};
  for (const Storm& storm : storms) {
    for (const Mode& mode : modes) {
      int intact = 0, failed = 0;
      for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(std::string(storm.name) + " " + mode.name + " seed " + std::to_string(seed));
        fresh();
        // The seed sets the size (597 to 6320 bytes), the contents and the faults, so one number
        // is enough to replay a run.
        const std::string data = peers::pattern(500 + seed * 97, seed);
        peers::Sender tx(data, mode.long_blocks, storm.faults, seed);
        tx.attach();
        const int16_t r = receive(mode.engine);
        const std::string want = peers::Sender::padded(data, mode.long_blocks);
        const std::string got = read_file("down.bin");
        if (r == 0) {
          ASSERT_EQ(got, want);
          ++intact;
        } else {
          ++failed;
          ASSERT_LT(r, 0);
          // Compares the file with the same length from the start of the wanted data; a file
          // longer than that data fails too.
          ASSERT_EQ(want.compare(0, got.size(), got), 0) << "not a prefix";
          // Holds for both engines, since 1024 is a multiple of 128.
          ASSERT_EQ(got.size() % 128, 0u);
          // Only failures that a bad line can cause are accepted; a file error, for example, would
          // fail the test.
          ASSERT_TRUE(shown("Exceeded maximum error count") || shown("Block out of sequence") ||
                      shown("Remote end sent cancel code") || shown("Sender did not start"));
        }
      }
      EXPECT_GE(intact, storm.min_intact) << storm.name << " " << mode.name;
      if (storm.min_intact == 0) {
        EXPECT_GT(failed, 0) << "the heavy storm should break some";
      }
    }
  }
}

// --- the kit's sender -------------------------------------------------------------

class XmodemSender : public XmodemEngines {
 protected:
  // The start characters are scheduled for tick 2, so they arrive once the engine is running. An
  // empty start leaves the sender waiting. The data stays in content for the caller to compare
  // with what the receiver collected.
  int16_t send(std::size_t size, const std::string& start, peers::Receiver& rx) {
    content = peers::pattern(size);
    write_file("up.bin", content);
    rx.attach();
    sim::at(2, sim::send(start));
    return xfer_xmodem_send(1, "up.bin", record_status, nullptr, 24);
  }
  std::string content;
};

TEST_F(XmodemSender, StartsOnNakWithChecksumOrOnCWithCrc) {
  for (const bool crc : {false, true}) {
    for (const std::size_t size : {0u, 1u, 128u, 129u, 1100u}) {
      SCOPED_TRACE(std::to_string(crc) + " " + std::to_string(size));
      fresh();
      peers::Receiver rx(crc);
      ASSERT_EQ(send(size, crc ? "C" : "\x15", rx), 0);
      EXPECT_EQ(rx.file, peers::Sender::padded(content, false));
      for (const peers::Frame& f : rx.frames) {
        EXPECT_TRUE(f.check_ok);
        // This engine sends 128-byte blocks only, even for 1100 bytes, which take nine of them.
        EXPECT_NE(f.kind, 0x02);
      }
      EXPECT_EQ(rx.frames.back().kind, 0x04);
      EXPECT_EQ(rx.loose, "");
    }
  }
}

TEST_F(XmodemSender, ResendsOnNakSilenceAndStartCharacters) {
  peers::Receiver rx(true);
  // The index counts frames as they arrive, repeats included, not block numbers; that is how block
  // 1 can get four different answers.
  rx.answer = [](const peers::Frame&, std::size_t i) {
    switch (i) {
      case 0: return std::string("C");   // still asking: send block 1 again
      case 1: return std::string("\x15");
      case 2: return std::string();      // silence: again after ten seconds
      case 4: return std::string("zz\x06");  // noise before the answer is skipped
      default: return std::string("\x06");
    }
  };
  ASSERT_EQ(send(300, "C", rx), 0);
  std::vector<int> numbers;
  for (const peers::Frame& f : rx.frames) numbers.push_back(f.number);
  // 300 bytes make three blocks. Block 1 goes out four times: first, after "C", after NAK and
  // after silence. Blocks 2 and 3 go once each, and the closing 0 is the EOT frame, which has no
  // number.
  EXPECT_EQ(numbers, (std::vector<int>{1, 1, 1, 1, 2, 3, 0}));
  EXPECT_EQ(rx.file, peers::Sender::padded(content, false));
}

TEST_F(XmodemSender, Failures) {
  struct Case {
    const char* name;
    std::string start;
    std::string answer;  // to every frame
    int16_t result;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"NAK forever", "\x15", "\x15", kXferTooManyErrors, "Exceeded maximum error count"},
      {"CAN CAN", "\x15", "\x18\x18", kXferCancelled, "Remote end sent cancel code"},
      {"never starts", "", "", kXferNoStart, "Receiver did not start"},
      {"cancelled at the start", "\x18\x18", "", kXferCancelled, "Remote end sent cancel code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    peers::Receiver rx(false);
    rx.answer = [&](const peers::Frame&, std::size_t) { return c.answer; };
    EXPECT_EQ(send(300, c.start, rx), c.result);
    EXPECT_TRUE(shown(c.text));
    const bool cancelled_by_far_end = c.result == kXferCancelled;
    // loose collects bytes outside any frame, which here can only be the sender's cancel sequence.
    // It is sent when the sender gives up, not in reply to the far end's own cancel.
    EXPECT_EQ(rx.loose, cancelled_by_far_end ? "" : kCancel);
  }
  fresh();
  // Calls the engine directly, because send() always creates the file it sends.
  EXPECT_EQ(xfer_xmodem_send(1, "absent.bin", record_status, nullptr, 24), kXferFileError);
  EXPECT_TRUE(shown("Failed to open file"));
}

}  // namespace
