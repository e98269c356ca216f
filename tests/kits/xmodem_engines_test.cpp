// SPDX-License-Identifier: MIT
// The kit's XMODEM engines on the simulated kit: clean transfers, every
// protocol rule, and receivers against senders that corrupt, drop, cut and
// repeat frames (seeded: a failure names its seed and replays exactly).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kits/serial/port_model.h"
#include "kits/serial/serial_kit.h"
#include "kits/serial/xmodem_link.h"
#include "kits/sim/sim_kit.h"
#include "sessionrun/link/send_1k.h"
#include "tests/link/xmodem_peers.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::read_file;
using testsupport::ScratchDir;
using testsupport::write_file;

std::vector<std::string> statuses;

int16_t record_status(const char* text) {
  EXPECT_LE(std::string(text).size(), 85u);
  statuses.emplace_back(text);
  return 0;
}

bool shown(const std::string& text) {
  for (const std::string& s : statuses)
    if (s == text) return true;
  return false;
}

using Engine = int16_t (*)(int16_t, const char*, XferStatusFn, XferIdleFn, int16_t);

const std::string kCancel = std::string(10, '\x18') + std::string(10, '\x08');
const std::string kAckText(1, '\x06');

std::string frame(uint8_t number, const std::string& data, bool crc) {
  std::string block = data;
  block.resize(data.size() > 128 ? 1024 : 128, '\x1a');
  std::string f(1, block.size() == 1024 ? '\x02' : '\x01');
  f.push_back(static_cast<char>(number));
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
  sim::set_peer(
      [replies = std::move(replies), n = std::size_t{0}](const sim::PeerEvent& e) mutable {
        if (e.kind != sim::PeerEvent::byte) return;
        if (e.value != 'C' && e.value != 0x15 && e.value != 0x06) return;
        if (n < replies.size()) sim::far_send(replies[n++]);
      });
}

class XmodemEngines : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void fresh() {
    sim::reset();
    statuses.clear();
    ASSERT_EQ(port_open(1, 3, kRxRingSize, kTxRingSize, 2400, 0, 1, 8, 1, 1), 0);
  }
  // The engine; every byte it queued has left by the time it returns (its
  // last answer, a cancel, included).
  int16_t receive(Engine engine) {
    const int16_t r = engine(1, "down.bin", record_status, nullptr, 24);
    all_sent();
    return r;
  }
  static void all_sent() { EXPECT_EQ(port_tx_queued(), 0u); }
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
    for (const std::size_t size : {0u, 1u, 128u, 896u, 897u, 1025u, 5000u}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size));
      fresh();
      const std::string data = peers::pattern(size);
      peers::Sender tx(data, c.long_blocks);
      tx.ignore_crc_start = c.checksum_only;
      tx.attach();
      ASSERT_EQ(receive(c.engine), 0);
      EXPECT_TRUE(tx.done);
      EXPECT_EQ(read_file("down.bin"), peers::Sender::padded(data, c.long_blocks));
      EXPECT_TRUE(shown(c.text));
    }
  }
}

// A frame comes in parts with pauses between them: what waits is taken at
// once, and each pause is a wait for one character, allowed a second
// however long the frame has taken so far.
TEST_F(XmodemEngines, PausesInsideAFrameAreTimedPerCharacter) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, uint32_t>> parts;  // bytes, then ticks before the next part
    const char* sent;
  };
  const std::vector<Case> cases = {
      {"whole", {{1029, 0}}, "C\x06\x06"},
      {"two pauses under a second each", {{3, 12}, {600, 12}, {426, 0}}, "C\x06\x06"},
      {"a pause over a second", {{700, 30}, {329, 0}}, "CC\x06\x06"},
  };
  const std::string data = peers::pattern(1024, 7);
  const std::string whole = frame(1, data, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The first request gets the frame in parts; a later one gets it whole;
    // the ACK of the block gets EOT.
    sim::set_peer([&, requests = 0](const sim::PeerEvent& e) mutable {
      if (e.kind != sim::PeerEvent::byte) return;
      if (e.value == 0x06) {
        sim::far_send("\x04");
      } else if (e.value == 'C' && requests++ == 0) {
        std::size_t at = 0;
        uint32_t when = e.now;
        for (const auto& [bytes, pause] : c.parts) {
          sim::at(when, sim::send(whole.substr(at, bytes)));
          at += bytes;
          when += pause;
        }
      } else if (e.value == 'C') {
        sim::far_send(whole);
      }
    });
    ASSERT_EQ(receive(xfer_1k_receive), 0);
    EXPECT_EQ(read_file("down.bin"), data);
    EXPECT_EQ(sim::sent(), c.sent);
    EXPECT_EQ(shown("Timed out inside block 1   Errors: 1"), std::string(c.sent) != "C\x06\x06");
  }
}

// Also with the tick counter wrapping in the middle.
TEST_F(XmodemEngines, StartCharactersAndFallbackTiming) {
  for (const uint32_t clock : {0u, UINT32_MAX - 1000}) {
    SCOPED_TRACE(clock);
    fresh();
    sim::set_clock(clock);
    // Nobody there: three "C" three seconds apart, then NAK every ten seconds.
    EXPECT_EQ(receive(xfer_1k_receive), kXferNoStart);
    EXPECT_EQ(sim::sent(), std::string("CCC").append(10, '\x15') + kCancel);
    const std::vector<uint32_t>& at = sim::sent_ticks();
    EXPECT_EQ(at[1] - at[0], 54u);
    EXPECT_EQ(at[3] - at[2], 54u);
    for (std::size_t i = 3; i < 12; ++i) EXPECT_EQ(at[i + 1] - at[i], 180u) << i;
    EXPECT_TRUE(shown("Sender did not start"));
  }

  fresh();
  EXPECT_EQ(receive(xfer_xmodem_receive), kXferNoStart);
  EXPECT_EQ(sim::sent(), std::string(10, '\x15') + kCancel);
}

TEST_F(XmodemEngines, RepeatedBlockIsAcknowledgedAndDropped) {
  const std::string a = peers::pattern(128, 1), b = peers::pattern(128, 2);
  scripted_sender({frame(1, a, true), frame(1, a, true), frame(2, b, true), "\x04"});
  ASSERT_EQ(receive(xfer_1k_receive), 0);
  EXPECT_EQ(read_file("down.bin"), a + b);
  EXPECT_EQ(sim::sent(), "C\x06\x06\x06\x06");
}

TEST_F(XmodemEngines, BlockOutOfSequenceCancels) {
  const std::string a = peers::pattern(128, 1);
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
  // Cancelled back all the same: noise can fake a cancel.
  EXPECT_EQ(sim::sent(), "C\x06" + kCancel);
}

TEST_F(XmodemEngines, LoneCanIsAnError) {
  const std::string a = peers::pattern(128, 1);
  scripted_sender({"\x18", frame(1, a, true), "\x04"});
  ASSERT_EQ(receive(xfer_1k_receive), 0);
  EXPECT_EQ(read_file("down.bin"), a);
}

// A first frame that comes whole in length is the sender's answer even when
// its check fails: the sender has started with CRC, so it is NAKed and the
// receive stays with CRC, however often it comes broken. A lone SOH (no
// whole frame in time) is noise: "C" goes again.
TEST_F(XmodemEngines, BrokenFirstBlockIsAnAnswerAStraySohIsNot) {
  const std::string a = peers::pattern(128, 1);
  std::string corrupt = frame(1, a, true);
  corrupt[10] ^= 0x40;
  std::string bad_pair = frame(1, a, true);
  bad_pair[2] ^= 0x01;  // the complement no longer matches the number
  struct Case {
    const char* name;
    std::vector<std::string> first;  // what answers the receiver before the good block
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"broken block", {corrupt}, "C\x15\x06\x06"},
      {"broken three times", {corrupt, corrupt, corrupt}, "C\x15\x15\x15\x06\x06"},
      {"number pair broken", {bad_pair}, "C\x15\x06\x06"},
      {"lone SOH", {"\x01"}, "CC\x06\x06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::vector<std::string> replies = c.first;
    replies.push_back(frame(1, a, true));
    replies.push_back("\x04");
    scripted_sender(replies);
    ASSERT_EQ(receive(xfer_1k_receive), 0);
    EXPECT_EQ(read_file("down.bin"), a);
    EXPECT_EQ(sim::sent(), c.sent);
    EXPECT_FALSE(shown("Falling back to checksum mode"));
  }
}

// A CRC sender whose first block is broken on the line three times, as a
// published sender speaks: started by "C", it keeps its CRC frames, and the
// file arrives whole.
TEST_F(XmodemEngines, CrcSenderWithThreeBrokenFirstBlocksDeliversTheFile) {
  const std::string data = peers::pattern(3000);
  peers::Sender tx(data, true);
  tx.break_first = 3;
  tx.attach();
  ASSERT_EQ(receive(xfer_1k_receive), 0);
  EXPECT_EQ(read_file("down.bin"), peers::Sender::padded(data, true));
  EXPECT_TRUE(sim::sent().starts_with("C\x15\x15\x15\x06"));
  EXPECT_FALSE(shown("Falling back to checksum mode"));
  EXPECT_TRUE(shown("Bad block 1   Errors: 3"));
}

// A stray byte that looks like EOT must not end the file: only EOT followed
// by silence (or a second EOT) does.
TEST_F(XmodemEngines, EotFollowedByDataIsNoise) {
  const std::string a = peers::pattern(128, 1), b = peers::pattern(128, 2);
  scripted_sender({frame(1, a, true), std::string("\x04").append(frame(2, b, true)),
                   frame(2, b, true), "\x04"});
  ASSERT_EQ(receive(xfer_1k_receive), 0);
  EXPECT_EQ(read_file("down.bin"), a + b);
}

// What a noisy line does to frames: a hit that turns a byte into EOT, a
// frame longer than the mode expects (a doubled byte, a CRC frame read
// after a fallback to the checksum), a lost byte. Each fixture is built so
// that a frame taken wrongly passes its check by chance; none may end the
// file short or keep a wrong block.
TEST_F(XmodemEngines, NoisyFramesNeverEndOrCorruptTheFile) {
  std::vector<std::string> blocks;
  for (uint32_t i = 1; i <= 5; ++i) blocks.push_back(peers::pattern(128, i));
  std::string all;
  for (const std::string& b : blocks) all += b;
  const std::string eot("\x04");

  // Block 4's SOH hit into EOT: the block number 4 behind it is EOT too.
  std::string soh_hit = frame(4, blocks[3], true);
  soh_hit[0] = '\x04';

  // A CRC frame with a data byte hit so that its sum equals the CRC's high
  // byte: read at checksum length, or cut there by a lost last byte, its
  // check holds by chance.
  const auto sum_hit = [](uint8_t number, const std::string& data) {
    std::string f = frame(number, data, true);
    const auto sum = xmodem::checksum(std::span(reinterpret_cast<const uint8_t*>(&f[3]), 128));
    f[40] = static_cast<char>(f[40] + static_cast<uint8_t>(f[131]) - sum);
    return f;
  };
  const std::string crc_hit = sum_hit(1, blocks[0]);
  const std::string crc_short = frame(1, blocks[0], true).substr(0, 132);  // a byte lost
  const std::string crc_short_match = crc_hit.substr(0, 132);
  const std::string crc_short_match_2 = sum_hit(2, blocks[1]).substr(0, 132);

  // 1K CRC frames: ones that lose their last byte (their sum failing), one
  // hit (CRC length, its CRC failing), and one that loses data byte 100 and
  // so reads as a checksum frame whose sum matches: data byte 0 is tried
  // until it does.
  std::string long_data = peers::pattern(1024, 9), long_short;
  const auto sum_matches = [&] {
    const auto d = std::span(reinterpret_cast<const uint8_t*>(long_short.data()) + 3, 1024);
    return xmodem::checksum(d) == static_cast<uint8_t>(long_short[1027]);
  };
  for (int b = 0; b < 256 && (b == 0 || !sum_matches()); ++b) {
    long_data[0] = static_cast<char>(b);
    long_short = frame(1, long_data, true).erase(103, 1);
  }
  ASSERT_TRUE(sum_matches());
  const std::string long_whole = frame(1, long_data, true);
  const std::string long_cut = long_whole.substr(0, 1028);
  const std::string long_part = long_whole.substr(0, 600);
  ASSERT_NE(xmodem::checksum(std::span(reinterpret_cast<const uint8_t*>(&long_cut[3]), 1024)),
            static_cast<uint8_t>(long_cut[1027]));
  std::string long_hit = long_whole;
  long_hit[500] ^= 0x10;

  // A checksum-only sender's frame that gains a byte at the end of the data.
  std::string sum_longer = frame(1, blocks[0], false);
  sum_longer.insert(130, 1, sum_longer[130]);
  const std::string sum_longer_2 = sum_longer + "x";  // two bytes: no CRC frame either

  // A checksum frame with byte 10 doubled, its last data byte the sum of
  // what then reads as the data.
  std::string doubled_data = blocks[0];
  {
    std::string shifted = doubled_data.substr(0, 11) + doubled_data.substr(10, 117);
    doubled_data[127] = static_cast<char>(xmodem::checksum(
        std::span(reinterpret_cast<const uint8_t*>(shifted.data()), shifted.size())));
  }
  std::string doubled = frame(1, doubled_data, false);
  doubled.insert(13, 1, doubled[13]);

  struct Case {
    const char* name;
    Engine engine;
    std::vector<std::string> replies;  // to each start character, ACK or NAK
    std::string file;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"block 4's SOH hit into EOT",
       xfer_1k_receive,
       {frame(1, blocks[0], true), frame(2, blocks[1], true), frame(3, blocks[2], true), soh_hit,
        frame(4, blocks[3], true), frame(5, blocks[4], true), eot},
       all,
       "C\x06\x06\x06\x15\x06\x06\x06"},
      {"EOT with noise behind it",
       xfer_1k_receive,
       {frame(1, blocks[0], true), "\x04xyz", eot},
       blocks[0],
       "C\x06\x15\x06"},
      {"a noise EOT while the first block is awaited",
       xfer_1k_receive,
       {eot, frame(1, blocks[0], true), eot},
       blocks[0],
       "C\x15\x06\x06"},
      // Block 1 taken with CRC settles the check: block 2's short copies
      // are noise, not a checksum sender.
      {"CRC frames after a fallback",
       xfer_1k_receive,
       {crc_short, crc_short, crc_short, crc_hit, frame(1, blocks[0], true), crc_short_match_2,
        crc_short_match_2, frame(2, blocks[1], true), eot},
       blocks[0] + blocks[1],
       "CCC\x15\x15\x06\x15\x15\x06\x06"},
      // The answers to "C" come cut short, so the fallback; then CRC copies
      // hit (back to CRC), one a byte short whose sum fails (no falling back
      // on it), one a byte short whose sum matches (back to the checksum, not
      // taken), and whole ones.
      {"after a fallback, 1K CRC copies hit, then one a byte short whose sum matches",
       xfer_1k_receive,
       {long_part, long_part, long_part, long_hit, long_hit, long_cut, long_short, long_whole,
        long_whole, eot},
       long_data,
       "CCC\x15\x15\x15\x15\x15\x15\x06\x06"},
      {"back in CRC, a copy a byte short whose sum fails",
       xfer_1k_receive,
       {long_part, long_part, long_part, long_hit, long_cut, long_whole, eot},
       long_data,
       "CCC\x15\x15\x15\x06\x06"},
      // The answers to "C" lost a byte each: a CRC sender. The first copy
      // after the fallback loses a byte too and its sum matches; it is held
      // for a second copy, and the next one is whole at CRC length.
      {"after a fallback from a CRC sender, a copy a byte short whose sum matches",
       xfer_1k_receive,
       {long_cut, long_cut, long_cut, long_short, long_whole, long_whole, eot},
       long_data,
       "CCC\x15\x15\x15\x06\x06"},
      // A sender that answers "C" with checksum frames (it took a NAK that
      // noise made): its frames stop where a checksum frame ends, their sums
      // holding, and after the fallback the first copy is taken.
      {"a sender answers \"C\" with checksum frames",
       xfer_1k_receive,
       {frame(1, blocks[0], false), frame(1, blocks[0], false), frame(1, blocks[0], false),
        frame(1, blocks[0], false), eot},
       blocks[0],
       "CCC\x15\x06\x06"},
      // Back in CRC, its next copy stops at checksum length with its sum
      // holding: the receiver falls back again. Two errors of ten.
      {"a checksum sender's frame gains a byte after the fallback",
       xfer_1k_receive,
       {"", "", "", sum_longer, frame(1, blocks[0], false), frame(1, blocks[0], false), eot},
       blocks[0],
       "CCC\x15\x15\x15\x06\x06"},
      {"a checksum sender's frame gains two bytes after the fallback",
       xfer_1k_receive,
       {"", "", "", sum_longer_2, frame(1, blocks[0], false), eot},
       blocks[0],
       "CCC\x15\x15\x06\x06"},
      // So does a CRC that holds on a frame that brings the receiver back.
      {"CRC frames after a fallback, one whole, then short ones",
       xfer_1k_receive,
       {crc_short, crc_short, crc_short, frame(1, blocks[0], true), crc_short_match,
        crc_short_match, frame(1, blocks[0], true), eot},
       blocks[0],
       "CCC\x15\x15\x15\x15\x06\x06"},
      {"a doubled byte in a checksum frame",
       xfer_xmodem_receive,
       {doubled, frame(1, doubled_data, false), eot},
       doubled_data,
       "\x15\x15\x06\x06"},
  };
  const auto hex = [](const std::string& s) {
    std::string out;
    char b[4];
    for (const char c : s)
      out += (std::snprintf(b, sizeof b, "%02x ", static_cast<unsigned char>(c)), b);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    scripted_sender(c.replies);
    const int16_t r = receive(c.engine);
    const std::string got = read_file("down.bin");
    std::size_t differs = 0;
    while (differs < std::min(got.size(), c.file.size()) && got[differs] == c.file[differs])
      ++differs;
    EXPECT_TRUE(r == 0 && got == c.file && sim::sent() == c.sent)
        << "result " << r << ", " << got.size() << " bytes of " << c.file.size()
        << (got.substr(0, differs) == got && got.size() <= c.file.size()
                ? std::string()
                : ", differs at byte " + std::to_string(differs))
        << ", sent: " << hex(sim::sent());
  }
}

// A receive starts at block 1: block 0 is no repeat of anything.
TEST_F(XmodemEngines, BlockZeroAtTheStartIsOutOfSequence) {
  for (const Engine engine : {xfer_xmodem_receive, xfer_1k_receive}) {
    fresh();
    const bool crc = engine == xfer_1k_receive;
    scripted_sender(
        {frame(0, peers::pattern(128, 1), crc), frame(1, peers::pattern(128, 2), crc), "\x04"});
    EXPECT_EQ(receive(engine), kXferOutOfSequence);
    EXPECT_EQ(read_file("down.bin"), "");
    EXPECT_TRUE(shown("Block out of sequence"));
  }
}

TEST_F(XmodemEngines, AbortKeyCancels) {
  const std::string a = peers::pattern(128, 1);
  scripted_sender({frame(1, a, true)});  // then silence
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
  EXPECT_LT(sim::now(), 200u);
}

TEST_F(XmodemEngines, ReceiveIntoAnUnwritablePlaceFails) {
  EXPECT_EQ(xfer_1k_receive(1, "no/such/dir.bin", record_status, nullptr, 24), kXferFileError);
  EXPECT_TRUE(shown("Failed to open file"));
  EXPECT_EQ(sim::sent(), kCancel);
}

TEST_F(XmodemEngines, ReceiveTruncatesAnExistingFile) {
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
          ASSERT_EQ(want.compare(0, got.size(), got), 0) << "not a prefix";
          ASSERT_EQ(got.size() % 128, 0u);
          ASSERT_TRUE(shown("Exceeded maximum error count") || shown("Block out of sequence") ||
                      shown("Remote end sent cancel code") || shown("Sender did not start"));
        }
      }
      EXPECT_GE(intact, storm.min_intact) << storm.name << " " << mode.name;
      if (storm.min_intact == 0) { EXPECT_GT(failed, 0) << "the heavy storm should break some"; }
    }
  }
}

// One noise event in each frame sent (a byte lost, doubled, hit, or an
// extra one behind it): every frame a receiver can take wrongly is one it
// could have seen. No block is ever kept wrong, in either mode.
// XMODEM_NOISE_FRAMES=n sends about n frames per mode and prints how many
// were taken wrongly per million.
TEST_F(XmodemEngines, NoisyFramesAreNeverTakenWrongly) {
  const char* env = std::getenv("XMODEM_NOISE_FRAMES");
  const long frames = env != nullptr ? std::atol(env) : 6000;
  struct Mode {
    const char* name;
    Engine engine;
    bool checksum_sender;  // ignores "C": the 1K receiver falls back
    int cut_first;         // frames that lose their last byte first: a CRC sender fallen back from
  };
  for (const Mode& mode :
       {Mode{"checksum", xfer_xmodem_receive, false, 0}, Mode{"CRC", xfer_1k_receive, false, 0},
        Mode{"checksum sender, 1K receiver", xfer_1k_receive, true, 0},
        Mode{"CRC sender fallen back from", xfer_1k_receive, false, 3}}) {
    long sent = 0, wrong = 0, failed = 0, transfers = 0;
    for (uint32_t seed = 1; sent < frames; ++seed) {
      SCOPED_TRACE(std::string(mode.name) + " seed " + std::to_string(seed));
      fresh();
      const std::string data = peers::pattern(128 * 40, seed);
      peers::Sender tx(data, false, {.byte = 0.5}, seed);
      tx.ignore_crc_start = mode.checksum_sender;
      tx.cut_first = mode.cut_first;
      tx.attach();
      failed += receive(mode.engine) != 0;
      ++transfers;
      sent += tx.frames_sent;
      const std::string got = read_file("down.bin");
      for (std::size_t at = 0; at < got.size(); at += 128)
        wrong += got.compare(at, 128, data, at, 128) != 0;
    }
    std::printf("%s: %ld frames sent, %ld taken wrongly (%.1f per million); %ld of %ld failed\n",
                mode.name, sent, wrong,
                1e6 * static_cast<double>(wrong) / static_cast<double>(sent), failed, transfers);
    EXPECT_EQ(wrong, 0) << mode.name;
  }
}

// Only a whole frame ends the "C" phase: a stray byte or a fragment that
// runs out inside the frame is one more unanswered try, so a checksum-only
// sender is still started with NAK after three.
TEST_F(XmodemEngines, NoiseDuringTheCrcStartStillFallsBack) {
  const std::string fragment = frame(1, peers::pattern(128, 3), true).substr(0, 60);
  struct Case {
    const char* name;
    std::string noise;
  };
  for (const Case& c : {Case{"stray SOH", "\x01"}, Case{"stray STX", "\x02"},
                        Case{"fragment of a frame", fragment}}) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::string data = peers::pattern(3000);
    peers::Sender tx(data, true);
    tx.ignore_crc_start = true;
    tx.attach();
    sim::at(10, sim::send(c.noise));
    ASSERT_EQ(receive(xfer_1k_receive), 0);
    EXPECT_EQ(read_file("down.bin"), peers::Sender::padded(data, true));
    EXPECT_TRUE(shown("Falling back to checksum mode"));
    EXPECT_TRUE(sim::sent().starts_with("CCC\x15\x06"));
  }
}

// A sender that repeats one block for ever: each repeat is acknowledged as
// an error on the next block, and the tenth ends the transfer.
TEST_F(XmodemEngines, EndlessRepeatsExceedTheErrorLimit) {
  struct Case {
    Engine engine;
    bool crc;
    std::string start;
  };
  const std::string a = peers::pattern(128, 1);
  for (const Case& c :
       {Case{xfer_xmodem_receive, false, "\x15"}, Case{xfer_1k_receive, true, "C"}}) {
    SCOPED_TRACE(c.start);
    fresh();
    sim::set_peer([f = frame(1, a, c.crc)](const sim::PeerEvent& e) {
      if (e.kind == sim::PeerEvent::byte && (e.value == 'C' || e.value == 0x15 || e.value == 0x06))
        sim::far_send(f);
    });
    EXPECT_EQ(receive(c.engine), kXferTooManyErrors);
    EXPECT_TRUE(shown("Exceeded maximum error count"));
    // The block and nine repeats acknowledged, the tenth not.
    EXPECT_EQ(sim::sent(), c.start + std::string(10, '\x06') + kCancel);
    EXPECT_EQ(read_file("down.bin"), a);
  }
}

// A write that fails takes no ACK: the sender is cancelled, not told the
// block arrived.
TEST_F(XmodemEngines, BlockThatCannotBeWrittenIsNotAcknowledged) {
  peers::Sender tx(peers::pattern(1000), true);
  tx.attach();
  EXPECT_EQ(xfer_1k_receive(1, "/dev/full", record_status, nullptr, 24), kXferWriteError);
  EXPECT_TRUE(shown("Failed to write file"));
  EXPECT_EQ(sim::sent(), "C" + kCancel);
}

// Under a file-size limit the third block goes in only in part, or not at
// all: the file is cut back to the two whole blocks acknowledged, the third
// is not acknowledged, and the process lives on to say so. The limit is set
// in a child process, which reports by its exit code.
void receive_under_size_limit(const std::string& data, rlim_t bytes) {
  const rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
  peers::Sender tx(data, true);
  tx.attach();
  const int16_t r = xfer_1k_receive(1, "down.bin", nullptr, nullptr, 24);
  const bool as_expected = r == kXferWriteError && sim::sent() == "C\x06\x06" + kCancel;
  if (!as_expected) std::fprintf(stderr, "result %d, %zu bytes sent\n", r, sim::sent().size());
  std::_Exit(as_expected ? 0 : 1);
}

TEST_F(XmodemEngines, ShortWriteCutsBackToTheLastWholeBlock) {
  const std::string data = peers::pattern(6000);
  for (const rlim_t limit : {rlim_t{2 * 1024 + 8}, rlim_t{2 * 1024}}) {
    SCOPED_TRACE(limit);
    fresh();
    EXPECT_EXIT(receive_under_size_limit(data, limit), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file("down.bin"), data.substr(0, 2 * 1024));
  }
}

// --- the kit's sender -------------------------------------------------------------

class XmodemSender : public XmodemEngines {
 protected:
  int16_t send(std::size_t size, const std::string& start, peers::Receiver& rx) {
    content = peers::pattern(size);
    write_file("up.bin", content);
    rx.attach();
    sim::at(sim::now() + 2, sim::send(start));
    const int16_t r = xfer_xmodem_send(1, "up.bin", record_status, nullptr, 24);
    all_sent();
    return r;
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
        EXPECT_NE(f.kind, 0x02);
      }
      EXPECT_EQ(rx.frames.back().kind, 0x04);
      EXPECT_EQ(rx.loose, "");
    }
  }
}

// The ten seconds of silence last as long where the tick counter wraps.
TEST_F(XmodemSender, ResendsOnNakSilenceAndStartCharacters) {
  std::vector<uint32_t> silences;
  for (const uint32_t clock : {0u, UINT32_MAX - 100}) {
    SCOPED_TRACE(clock);
    fresh();
    sim::set_clock(clock);
    peers::Receiver rx(true);
    rx.answer = [](const peers::Frame&, std::size_t i) {
      switch (i) {
        case 0: return std::string("C");  // still asking: send block 1 again
        case 1: return std::string("\x15");
        case 2: return std::string();          // silence: again after ten seconds
        case 4: return std::string("zz\x06");  // noise before the answer: a refusal
        default: return std::string("\x06");
      }
    };
    ASSERT_EQ(send(300, "C", rx), 0);
    std::vector<int> numbers;
    for (const peers::Frame& f : rx.frames) numbers.push_back(f.number);
    EXPECT_EQ(numbers, (std::vector<int>{1, 1, 1, 1, 2, 2, 3, 0}));
    EXPECT_EQ(rx.file, peers::Sender::padded(content, false));
    const std::size_t frame = 133;  // a CRC frame
    silences.push_back(sim::sent_ticks()[3 * frame] - sim::sent_ticks()[3 * frame - 1]);
  }
  EXPECT_GE(silences[0], 180u);
  EXPECT_EQ(silences[1], silences[0]);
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
    EXPECT_EQ(rx.loose, kCancel);  // also when the far end cancelled: noise can fake that
  }
  fresh();
  EXPECT_EQ(xfer_xmodem_send(1, "absent.bin", record_status, nullptr, 24), kXferFileError);
  EXPECT_TRUE(shown("Failed to open file"));
}

// --- what every transfer shares ----------------------------------------------------

// A stop request (SIGINT, SIGTERM, SIGHUP) ends a running transfer as the
// abort key does: cancelled on the line, reported failed. The third block
// is where the request comes.
TEST_F(XmodemEngines, StopRequestCancelsEveryTransfer) {
  struct Case {
    const char* name;
    Engine engine;
    bool we_send;
    std::string trigger;  // what the program sent when the request comes
    int16_t result;
  };
  const std::vector<Case> cases = {
      {"xmodem receive", xfer_xmodem_receive, false, "\x06\x06\x06", kXferAborted},
      {"1k receive", xfer_1k_receive, false, "\x06\x06\x06", kXferAborted},
      {"xmodem send", xfer_xmodem_send, true, "\x01\x03\xfc", kXferAborted},
      {"1k send", send_1k, true, "\x02\x03\xfc", kSendAborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::string data = peers::pattern(20 * 1024);
    peers::Sender tx(data, true);
    peers::Receiver rx(false);
    if (c.we_send) {
      write_file("up.bin", data);
      rx.attach();
      sim::at(2, sim::send("\x15"));
    } else {
      tx.attach();
    }
    sim::rule(c.trigger, sim::stop_request());
    EXPECT_EQ(c.engine(1, c.we_send ? "up.bin" : "down.bin", record_status, nullptr, 24), c.result);
    all_sent();
    EXPECT_TRUE(shown("User hit abort key"));
    if (c.we_send) {
      EXPECT_EQ(rx.frames.size(), 3u);
      EXPECT_EQ(rx.loose, kCancel);
    } else {
      EXPECT_TRUE(sim::sent().ends_with(c.trigger + kCancel));
      EXPECT_TRUE(tx.cancelled);
    }
  }
}

// Also while a receiver keeps sending what is no start, so that no wait is
// ever empty: the request is seen at once.
TEST_F(XmodemEngines, StopRequestWhileTheReceiverChatters) {
  struct Case {
    Engine engine;
    int16_t result;
  };
  for (const Case& c : {Case{xfer_xmodem_send, kXferAborted}, Case{send_1k, kSendAborted}}) {
    fresh();
    write_file("up.bin", "data");
    peers::Receiver rx(false);
    rx.start_every("G", 1, 17);
    rx.attach();
    sim::at(100, sim::stop_request());
    EXPECT_EQ(c.engine(1, "up.bin", record_status, nullptr, 24), c.result);
    EXPECT_EQ(sim::sent(), kCancel);
    EXPECT_LT(sim::now(), 100u + 2 * 18);
  }
}

// A transmitter held by CTS or not draining for longer than the answer
// time-outs: the block waits, and none goes on the line twice. Held past the
// bound, or with carrier gone, the send fails instead of queueing the block
// again. The bounds hold where the tick counter wraps in the hold.
TEST_F(XmodemEngines, HeldTransmitterNeverSendsABlockTwice) {
  enum Ends { sent, stalled, carrier_lost, aborted, cancelled };
  struct Hold {
    const char* name;
    sim::Action on, off;
    uint32_t ticks;
    std::vector<sim::Action> meanwhile;  // 20 s into the hold
    Ends ends;
  };
  const std::vector<Hold> holds = {
      {"CTS 15 s", sim::cts(false), sim::cts(true), 15 * 18, {}, sent},
      {"held 40 s", sim::hold_tx(true), sim::hold_tx(false), 40 * 18, {}, sent},
      {"held 70 s", sim::hold_tx(true), sim::hold_tx(false), 70 * 18, {}, stalled},
      {"carrier lost",
       sim::hold_tx(true),
       sim::hold_tx(false),
       40 * 18,
       {sim::carrier(false)},
       carrier_lost},
      {"abort key", sim::cts(false), sim::cts(true), 40 * 18, {sim::key(24)}, aborted},
      {"stop request", sim::cts(false), sim::cts(true), 40 * 18, {sim::stop_request()}, aborted},
      {"receiver gives up",
       sim::cts(false),
       sim::cts(true),
       40 * 18,
       {sim::send("\x18\x18")},
       cancelled},
  };
  struct Sender {
    const char* name;
    Engine engine;
    int16_t results[5];  // by Ends
  };
  const std::vector<Sender> senders = {
      {"xmodem",
       xfer_xmodem_send,
       {0, kXferLineStuck, kXferCarrierLost, kXferAborted, kXferCancelled}},
      {"1k", send_1k, {0, kSendLineStuck, kSendCarrierLost, kSendAborted, kSendCancelled}},
  };
  const char* const texts[] = {"", "Transmitter stalled", "Carrier lost", "User hit abort key",
                               "Remote end sent cancel code"};
  // 6000 bytes: the 1K sender's long blocks, which do not fit the ring
  // whole; 600 bytes: short blocks, which wait in it whole.
  for (const Sender& tx : senders) {
    for (const Hold& h : holds) {
      for (const std::size_t size : {std::size_t{6000}, std::size_t{600}}) {
        for (const uint32_t t0 : {0u, UINT32_MAX - 300}) {
          SCOPED_TRACE(std::string(tx.name) + ", " + h.name + ", " + std::to_string(size) +
                       " bytes, from tick " + std::to_string(t0));
          fresh();
          sim::set_clock(t0);
          port_set_flow(1, 30, 70, 1, 1);
          sim::set_tx_rate(10);
          const std::string data = peers::pattern(size);
          write_file("up.bin", data);
          peers::Receiver rx(false);
          rx.attach();
          sim::at(t0 + 2, sim::send("\x15"));
          sim::at(t0 + 8, h.on);  // inside block 1
          sim::at(t0 + 8 + h.ticks, h.off);
          for (const sim::Action& a : h.meanwhile) sim::at(t0 + 8 + 20 * 18, a);
          EXPECT_EQ(tx.engine(1, "up.bin", record_status, nullptr, 24), tx.results[h.ends]);
          int expected = 1;
          for (const peers::Frame& f : rx.frames) {
            if (f.kind == 0x04) break;
            EXPECT_EQ(f.number, expected++);
          }
          if (h.ends == sent) {
            EXPECT_EQ(rx.file, peers::Sender::padded(data, tx.engine == send_1k));
          } else {
            // The 1K sender shows a cancel only while it waits for the start.
            const bool silent = h.ends == cancelled && tx.engine == send_1k;
            EXPECT_EQ(shown(texts[h.ends]), !silent);
            EXPECT_LT(sim::now() - t0, 8u + 62 * 18 + 2 * 18);
            // The block left waiting never follows when the hold ends: the
            // receiver would take it for the first block of the next upload.
            const uint32_t after = 8 + h.ticks + 5 * 18;
            if (sim::now() - t0 < after)
              ticks_wait(static_cast<int16_t>(after - (sim::now() - t0)));
            EXPECT_TRUE(rx.frames.empty());
          }
        }
      }
    }
  }
}

// Each answer the senders read must be the answer to the copy they sent
// last. Answers to earlier copies build up two ways: NAKs the receiver sends
// on its own time-outs while a hold keeps the block in our transmit ring,
// and ACKs to a second copy sent for a stray start character. Read as the
// answer to the next block, the sender runs one answer ahead, and a good
// block the receiver then refuses is never sent again: the file arrives
// short while the send reports success.
TEST_F(XmodemEngines, SendersReadOnlyTheAnswerToTheirLastCopy) {
  struct Case {
    const char* name;
    std::string start;         // at tick 2
    uint32_t hold;             // ticks the transmitter is held, from inside block 1
    std::vector<int> numbers;  // the frames the receiver gets (0: EOT)
  };
  const std::vector<Case> cases = {
      {"held block, NAKs every 10 s meanwhile", "\x15", 40 * 18, {1, 2, 2, 3, 4, 5, 0}},
      {"stray start character", "\x15\x15", 0, {1, 1, 2, 2, 3, 4, 5, 0}},
  };
  struct Sender {
    const char* name;
    Engine engine;
  };
  for (const Sender& tx : {Sender{"xmodem", xfer_xmodem_send}, Sender{"1k", send_1k}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tx.name) + ", " + c.name);
      fresh();
      port_set_flow(1, 30, 70, 1, 1);
      sim::set_tx_rate(10);
      const std::string data = peers::pattern(600);
      write_file("up.bin", data);
      peers::Receiver rx(false);
      bool refused = false;  // the first copy of block 2 is refused, good as it is
      rx.answer = [&](const peers::Frame& f, std::size_t) {
        if (f.kind == xmodem::kSoh && f.number == 2 && !refused) {
          refused = true;
          return std::string("\x15");
        }
        return std::string("\x06");
      };
      rx.attach();
      sim::at(2, sim::send(c.start));
      if (c.hold > 0) {
        sim::at(8, sim::hold_tx(true));
        sim::at(8 + c.hold, sim::hold_tx(false));
        for (uint32_t t = 10 * 18; t < c.hold; t += 10 * 18) sim::at(8 + t, sim::send("\x15"));
      }
      EXPECT_EQ(tx.engine(1, "up.bin", record_status, nullptr, 24), 0);
      EXPECT_TRUE(shown("File transmission complete"));
      std::vector<int> numbers;
      for (const peers::Frame& f : rx.frames)
        numbers.push_back(f.kind == xmodem::kEot ? 0 : f.number);
      EXPECT_EQ(numbers, c.numbers);
      EXPECT_EQ(rx.file, peers::Sender::padded(data, false));
      EXPECT_EQ(rx.loose, "");
    }
  }
}

// Two CAN in a row from the receiver end either send at once, however they
// fall: together in one answer (lrzsz sends ten and ten backspaces), one
// answering a block and one its resending, or the second while the resend
// is held in our transmit ring. The purge before a resend still drops
// other noise, and CANs not in a row are noise too.
TEST_F(XmodemEngines, ReceiversCancelEndsEverySendAtOnce) {
  const std::string lrzsz = std::string(10, '\x18') + std::string(10, '\x08');
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // to the copies of block 2; then ACK
    bool hold;                         // the second copy is held, a CAN comes meanwhile
    bool cancelled;
    std::size_t copies;  // copies of block 2 that were started
  };
  const std::vector<Case> cases = {
      {"CAN CAN", {"\x18\x18"}, false, true, 1},
      {"ten CAN, ten BS", {lrzsz}, false, true, 1},
      {"a block and its resending", {"\x18", "\x18"}, false, true, 2},
      {"one CAN, the next in a hold", {"\x18"}, true, true, 2},
      {"CAN noise CAN", {"\x18z\x18"}, false, false, 2},
      {"NAK and noise", {"\x15xyz"}, false, false, 2},
  };
  struct Sender {
    const char* name;
    Engine engine;
    int16_t cancelled;
  };
  for (const Sender& tx : {Sender{"xmodem", xfer_xmodem_send, kXferCancelled},
                           Sender{"1k", send_1k, kSendCancelled}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tx.name) + ", " + c.name);
      fresh();
      port_set_flow(1, 30, 70, 1, 1);
      sim::set_tx_rate(10);
      const std::string data = peers::pattern(600);  // five 128-byte blocks
      write_file("up.bin", data);
      peers::Receiver rx(false);
      std::size_t copy = 0;
      rx.answer = [&](const peers::Frame& f, std::size_t) {
        if (f.kind != xmodem::kSoh || f.number != 2 || copy >= c.answers.size()) return kAckText;
        return c.answers[copy++];
      };
      rx.attach();
      sim::at(2, sim::send("\x15"));
      const std::string block2("\x01\x02\xfd", 3), block3("\x01\x03\xfc", 3);
      if (c.hold) {
        sim::rule(block2, sim::send(""));    // the first copy
        sim::rule(block2, sim::cts(false));  // the resend, its header just out
        sim::rule("", sim::send("\x18"), 20);
        sim::rule("", sim::cts(true), 20 * 18);
      }
      const int16_t r = tx.engine(1, "up.bin", record_status, nullptr, 24);
      EXPECT_EQ(r, c.cancelled ? tx.cancelled : 0);
      const std::string& sent = sim::sent();
      std::size_t copies = 0;
      for (std::size_t at = sent.find(block2); at != std::string::npos;
           at = sent.find(block2, at + 1))
        ++copies;
      EXPECT_EQ(copies, c.copies);
      if (c.cancelled) {
        EXPECT_EQ(sent.find(block3), std::string::npos);
      } else {
        EXPECT_EQ(rx.file, peers::Sender::padded(data, false));
      }
    }
  }
}

// An answer with bytes right behind it: the ACK counts and what follows it
// at once is dropped, so a doubled ACK is never read as the next block's
// answer (the block refused would never go again). Noise before the answer
// is a refusal to both senders: the block goes again.
TEST_F(XmodemEngines, SendersDropWhatFollowsAnAck) {
  struct Case {
    const char* name;
    std::string answer;           // to the first copy of block 2
    std::vector<int> kit, one_k;  // the frames the receiver gets (0: EOT); empty: cancelled
  };
  const std::vector<Case> cases = {
      {"a doubled ACK, the next block refused",
       "\x06\x06",
       {1, 2, 3, 3, 4, 5, 0},
       {1, 2, 3, 3, 4, 5, 0}},
      {"noise behind the ACK", "\x06xyz", {1, 2, 3, 4, 5, 0}, {1, 2, 3, 4, 5, 0}},
      {"noise before the ACK", "xyz\x06", {1, 2, 2, 3, 4, 5, 0}, {1, 2, 2, 3, 4, 5, 0}},
      {"CAN CAN behind the ACK", "\x06\x18\x18", {}, {}},
  };
  struct Sender {
    const char* name;
    Engine engine;
    int16_t cancelled;
  };
  for (const Sender& tx : {Sender{"xmodem", xfer_xmodem_send, kXferCancelled},
                           Sender{"1k", send_1k, kSendCancelled}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tx.name) + ", " + c.name);
      fresh();
      const std::string data = peers::pattern(600);
      write_file("up.bin", data);
      peers::Receiver rx(false);
      int copies[4] = {};  // of blocks 2 and 3
      rx.answer = [&](const peers::Frame& f, std::size_t) {
        const int copy = f.kind == xmodem::kSoh && f.number <= 3 ? copies[f.number]++ : 1;
        if (f.number == 2 && copy == 0) return c.answer;
        // The first copy of block 3, good as it is, refused.
        if (f.number == 3 && copy == 0 && c.answer == "\x06\x06") return std::string("\x15");
        return kAckText;
      };
      rx.attach();
      sim::at(2, sim::send("\x15"));
      const int16_t r = tx.engine(1, "up.bin", record_status, nullptr, 24);
      const std::vector<int>& want = tx.engine == send_1k ? c.one_k : c.kit;
      EXPECT_EQ(r, want.empty() ? tx.cancelled : 0);
      std::vector<int> numbers;
      for (const peers::Frame& f : rx.frames)
        numbers.push_back(f.kind == xmodem::kEot ? 0 : f.number);
      EXPECT_EQ(numbers, want.empty() ? std::vector<int>({1, 2}) : want);
    }
  }
}

// A receiver slower than the sender's wait: block 2's ACK comes after the
// sender has sent the block again (on its time-out, or on noise that came
// first) and after the purge before the copy; the copy's answer, as a
// repeat, right behind. The first ACK is taken for the copy's; the second
// must not be taken for block 3's, whose first copy the receiver refuses:
// block 3 goes again, and the file arrives whole and once.
TEST_F(XmodemEngines, SendersTakeALateAckOnce) {
  struct Case {
    const char* name;
    bool noise;                  // a byte of noise right behind block 2
    uint32_t late_kit, late_1k;  // when block 2's ACK goes, past the copy
  };
  const Case cases[] = {
      {"after the time-out", false, 10 * 18 + 20, 3 * 18 + 21},
      {"after noise", true, 30, 50},
  };
  struct Sender {
    const char* name;
    Engine engine;
  };
  for (const Case& c : cases) {
    for (const Sender& tx : {Sender{"xmodem", xfer_xmodem_send}, Sender{"1k", send_1k}}) {
      SCOPED_TRACE(std::string(tx.name) + ", " + c.name);
      fresh();
      const std::string data = peers::pattern(600);
      write_file("up.bin", data);
      peers::Receiver rx(false);
      int copies[4] = {};  // of blocks 2 and 3
      const uint32_t late = tx.engine == send_1k ? c.late_1k : c.late_kit;
      rx.delay = [&](const peers::Frame& f, std::size_t) {
        return f.kind == xmodem::kSoh && f.number == 2 && copies[2] == 1 ? late : 0u;
      };
      rx.answer = [&](const peers::Frame& f, std::size_t) {
        const int copy = f.kind == xmodem::kSoh && f.number <= 3 ? copies[f.number]++ : 1;
        return f.number == 3 && copy == 0 ? std::string("\x15") : kAckText;
      };
      rx.attach();
      sim::at(2, sim::send("\x15"));
      if (c.noise) sim::rule(std::string("\x01\x02\xfd", 3), sim::send("z"), 1);
      EXPECT_EQ(tx.engine(1, "up.bin", record_status, nullptr, 24), 0);
      std::vector<int> numbers;
      for (const peers::Frame& f : rx.frames)
        numbers.push_back(f.kind == xmodem::kEot ? 0 : f.number);
      EXPECT_EQ(numbers, std::vector<int>({1, 2, 2, 3, 3, 4, 5, 0}));
      const std::string whole = peers::Sender::padded(data, false);
      EXPECT_EQ(rx.file.size(), whole.size());
      EXPECT_TRUE(rx.file == whole);
    }
  }
}

// A far end that answers each block with a frame of its own (it took a
// noise NAK for a receiver's start and sends a file): the ACKs in its data
// answer nothing, and no block counts as delivered.
TEST_F(XmodemEngines, AnAckAmidOtherBytesAnswersNothing) {
  struct Sender {
    const char* name;
    Engine engine;
    int16_t failed;
  };
  for (const Sender& tx : {Sender{"xmodem", xfer_xmodem_send, kXferTooManyErrors},
                           Sender{"1k", send_1k, kSendTooManyErrors}}) {
    SCOPED_TRACE(tx.name);
    fresh();
    write_file("up.bin", peers::pattern(600));
    peers::Receiver rx(false);
    rx.answer = [](const peers::Frame&, std::size_t) {
      return frame(1, std::string(128, '\x06'), false);
    };
    rx.attach();
    sim::at(2, sim::send("\x15"));
    EXPECT_EQ(tx.engine(1, "up.bin", record_status, nullptr, 24), tx.failed);
    for (const peers::Frame& f : rx.frames) EXPECT_EQ(f.number, 1);
  }
}

// Only a regular file is sent: a directory, a FIFO or a device fails at
// once, as a missing file does, before any wait for the receiver.
TEST_F(XmodemEngines, UploadThatCannotBeReadFailsAtOnce) {
  mkdir("folder", 0755);
  mkfifo("pipe", 0644);
  struct Sender {
    Engine engine;
    int16_t result;
  };
  for (const Sender& tx :
       {Sender{xfer_xmodem_send, kXferFileError}, Sender{send_1k, kSendOpenFailed}}) {
    for (const char* name : {"absent.bin", "folder", "pipe", "/dev/zero"}) {
      SCOPED_TRACE(name);
      fresh();
      EXPECT_EQ(tx.engine(1, name, record_status, nullptr, 24), tx.result);
      EXPECT_TRUE(shown("Failed to open file"));
      EXPECT_EQ(sim::sent(), kCancel);
      EXPECT_LT(sim::now(), 2 * 18u);
    }
  }
}

}  // namespace
