// SPDX-License-Identifier: MIT
// The XMODEM engines and the 1K-block sender against Debian's lrzsz over a
// real pseudo-terminal, through the Linux serial kit. Files arrive byte for
// byte, padded to the whole block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "kits/serial/serial_kit.h"
#include "kits/serial/xmodem_link.h"
#include "sessionrun/link/send_1k.h"
#include "tests/link/pty_far_end.h"
#include "tests/link/xmodem_peers.h"
#include "tests/support/required_tool.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::read_file;
using testsupport::ScratchDir;
using testsupport::write_file;

const std::vector<std::size_t> kSizes = {0, 1, 127, 128, 896, 897, 1024, 1025, 100000};

// No keys while the engines poll the keyboard: standard input is not ours.
const bool kQuietKeyboard = [] {
  const int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, 0);
  return true;
}();

// XFER_TRACE=1 shows the engines' status texts with times on standard error.
int16_t trace_status(const char* text) {
  std::fprintf(stderr, "%.3f %s\n", ptyend::wall_seconds(), text);
  return 0;
}

using Engine = int16_t (*)(int16_t, const char*, XferStatusFn, XferIdleFn, int16_t);

struct Outcome {
  int16_t result;
  int peer_status;
};

// Opens COM2 on a fresh pty, starts the peer on its other side, runs our
// engine on `file`, and waits for the peer to finish.
Outcome run_against(const std::vector<std::string>& peer, Engine engine, const char* file) {
  ptyend::Line line;
  if (!line.ok() || !line.link_as("COM2")) return {-1000, -1};
  if (port_open(1, 3, kRxRingSize, kTxRingSize, 115200, 0, 1, 8, 1, 1) != 0) return {-1001, -1};
  // rx goes through the relay (see ptyend::spawn); sx speaks on the master.
  const bool piped = peer[0] == "rx";
  const pid_t pid = ptyend::spawn(peer, line.master(), "peer.log", piped);
  const int16_t r = engine(1, file, getenv("XFER_TRACE") ? trace_status : nullptr, nullptr, 24);
  const int status = ptyend::finish(pid, 30);
  port_close(1);
  return {r, status};
}

// One row of the table: our engine against one lrzsz program, each file
// size in kSizes.
struct Pairing {
  const char* test_name;
  const char* name;
  bool we_receive;
  std::vector<std::string> peer;  // the file name comes last
  Engine engine;
  bool long_blocks;
};

const Pairing kPairings[] = {
    {"OneKReceiveFromSxK", "sx -k into xfer_1k_receive", true, {"sx", "-k"}, xfer_1k_receive, true},
    {"OneKReceiveFromPlainSx", "sx into xfer_1k_receive", true, {"sx"}, xfer_1k_receive, false},
    {"XmodemReceiveFromSx",
     "sx into xfer_xmodem_receive",
     true,
     {"sx"},
     xfer_xmodem_receive,
     false},
    {"XmodemSendIntoRx", "xfer_xmodem_send into rx", false, {"rx"}, xfer_xmodem_send, false},
    {"XmodemSendIntoRxCrc",
     "xfer_xmodem_send into rx -c",
     false,
     {"rx", "-c"},
     xfer_xmodem_send,
     false},
    {"Send1kIntoRx", "send_1k into rx", false, {"rx"}, send_1k, true},
};

class Lrzsz : public ::testing::TestWithParam<Pairing> {};

TEST_P(Lrzsz, FilesArriveByteForByte) {
  const Pairing& p = GetParam();
  ASSERT_TRUE(testsupport::tool_installed(p.peer[0]));
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE(std::string(p.name) + ", " + std::to_string(size) + " bytes");
    ScratchDir dir;
    const std::string data = peers::pattern(size, static_cast<uint32_t>(size) + 1);
    write_file("src.bin", data);
    std::vector<std::string> peer = p.peer;
    peer.push_back(p.we_receive ? "src.bin" : "dst.bin");
    const bool empty_1k_send = !p.we_receive && p.engine == send_1k && size == 0;
    const Outcome run = run_against(peer, p.engine, p.we_receive ? "dst.bin" : "src.bin");
    if (empty_1k_send) {
      // The 1K sender refuses an empty file and cancels; rx gives up.
      EXPECT_EQ(run.result, kSendEmptyFile);
      continue;
    }
    EXPECT_EQ(run.result, 0) << read_file("peer.log");
    EXPECT_EQ(run.peer_status, 0) << read_file("peer.log");
    const std::string got = read_file("dst.bin");
    if (p.we_receive) {
      EXPECT_EQ(got, peers::Sender::padded(data, p.long_blocks));
    } else {
      // rx keeps whole blocks too; what it wrote must be our data and fill.
      ASSERT_GE(got.size(), data.size());
      EXPECT_EQ(got.substr(0, data.size()), data);
      EXPECT_EQ(got.substr(data.size()), std::string(got.size() - data.size(), '\x1a'));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pairings, Lrzsz, ::testing::ValuesIn(kPairings),
                         [](const ::testing::TestParamInfo<Pairing>& row) {
                           return std::string(row.param.test_name);
                         });

// rx told to stop (SIGTERM) while a send is under way gives up the way it
// always does, ten CAN and ten backspaces: the send ends there, cancelled,
// and block 3 is not sent again into a receiver that has gone.
pid_t relay = -1;
int block3_shown = 0;

// rx itself: the relay's one child.
pid_t rx_of(pid_t relay_pid) {
  const std::string children = read_file("/proc/" + std::to_string(relay_pid) + "/task/" +
                                         std::to_string(relay_pid) + "/children");
  return static_cast<pid_t>(std::atoi(children.c_str()));
}

int16_t stop_receiver_at_block3(const char* text) {
  if (std::string(text).rfind("Sending block 3 ", 0) == 0 && block3_shown++ == 0) {
    const pid_t rx = rx_of(relay);
    if (rx > 0) kill(rx, SIGTERM);
  }
  return 0;
}

TEST(LrzszCancel, RxGivingUpEndsTheSendAtOnce) {
  struct Sender {
    const char* name;
    Engine engine;
    int16_t cancelled;
  };
  for (const Sender& tx : {Sender{"send_1k", send_1k, kSendCancelled},
                           Sender{"xfer_xmodem_send", xfer_xmodem_send, kXferCancelled}}) {
    SCOPED_TRACE(tx.name);
    ScratchDir dir;
    write_file("src.bin", peers::pattern(20 * 1024));
    ptyend::Line line;
    ASSERT_TRUE(line.ok() && line.link_as("COM2"));
    ASSERT_EQ(port_open(1, 3, kRxRingSize, kTxRingSize, 115200, 0, 1, 8, 1, 1), 0);
    // Through the relay, which passes rx's cancel on before its terminal
    // flush could drop it (see ptyend::spawn); the line stays open after.
    relay = ptyend::spawn({"rx", "dst.bin"}, line.master(), "peer.log", true);
    block3_shown = 0;
    const int16_t r = tx.engine(1, "src.bin", stop_receiver_at_block3, nullptr, 24);
    const int status = ptyend::finish(relay, 30);
    port_close(1);
    EXPECT_EQ(r, tx.cancelled) << read_file("peer.log");
    EXPECT_EQ(block3_shown, 1) << "block 3 was sent again";
    EXPECT_EQ(status, 128 + SIGTERM) << read_file("peer.log");
  }
}

// sx as a checksum-only sender into the 1K receiver: a relay keeps our "C"
// from sx, so the receiver falls back and sx starts on NAK with the 8-bit
// sum, and the relay doubles one byte of sx's first frame. That frame, one
// byte longer, is of CRC length: the receiver goes back to CRC, finds the
// next copy stopping where a checksum frame ends with its sum holding,
// falls back again and takes the copy after it. The file arrives whole.
std::vector<std::string> statuses;

int16_t record_status(const char* text) {
  statuses.emplace_back(text);
  return 0;
}

// Keeps the receiver's "C" from sx.
void drop_start_characters(std::string& chunk, std::size_t) { std::erase(chunk, 'C'); }

// Doubles the last data byte of sx's first frame.
void double_one_byte(std::string& chunk, std::size_t before) {
  constexpr std::size_t kDoubled = 130;
  if (before <= kDoubled && kDoubled < before + chunk.size())
    chunk.insert(kDoubled - before, 1, chunk[kDoubled - before]);
}

TEST(LrzszChecksumSender, AFrameThatGainsAByteAfterTheFallbackStillArrives) {
  ASSERT_TRUE(testsupport::tool_installed("sx"));
  ScratchDir dir;
  const std::string data = peers::pattern(3000, 5);
  write_file("src.bin", data);
  ptyend::Line line;
  ASSERT_TRUE(line.ok() && line.link_as("COM2"));
  ASSERT_EQ(port_open(1, 3, kRxRingSize, kTxRingSize, 115200, 0, 1, 8, 1, 1), 0);
  const pid_t relay_pid = fork();
  if (relay_pid == 0) {
    setsid();
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) _exit(126);
    const pid_t sx = fork();
    if (sx == 0) {
      close(in[1]);
      close(out[0]);
      close(line.master());
      ptyend::detail::exec_with({"sx", "src.bin"}, in[0], out[1], "peer.log");
    }
    close(in[0]);
    close(out[1]);
    ptyend::detail::relay(line.master(), sx, in[1], out[0], drop_start_characters, double_one_byte);
  }
  statuses.clear();
  const int16_t r = xfer_1k_receive(1, "dst.bin", record_status, nullptr, 24);
  const int status = ptyend::finish(relay_pid, 30);
  port_close(1);
  EXPECT_EQ(r, 0) << read_file("peer.log");
  EXPECT_EQ(status, 0) << read_file("peer.log");
  EXPECT_TRUE(read_file("dst.bin") == peers::Sender::padded(data, false)) << "the file differs";
  const auto count = [](const std::string& text) {
    return std::count(statuses.begin(), statuses.end(), text);
  };
  EXPECT_EQ(count("Falling back to checksum mode"), 2);
  EXPECT_EQ(count("Back to CRC mode"), 1);
  EXPECT_EQ(count("Received block 1   Errors: 2"), 1);
}

}  // namespace
