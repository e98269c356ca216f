// SPDX-License-Identifier: MIT
// The device name chooses the line: a COM link whose text is a URL is a
// network line, anything else a path. The network back-end here is a
// stand-in over a socket pair (linked in place of kits/serial/net_line.cpp),
// so that the port model's side of the contract is tested on its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "kits/serial/net_line.h"
#include "kits/serial/port_model.h"
#include "kits/serial/serial_kit.h"
#include "tests/support/pty_fixture.h"

namespace {

// The stand-in's record of what the port model asked of it.
struct FakeNet {
  int fd = -1;    // our end of the pair
  int peer = -1;  // the far end, kept by the test
  std::string opened;
  int32_t baud = 0;
  bool dtr = false, rts = false, flow = false;
  int purged = 0;
  bool closed = false;
};
FakeNet net;
std::atomic<int> net_writes{0};      // net_write calls that took bytes
std::atomic<bool> net_cts_up{true};  // the far end's CTS as the line reports it

}  // namespace

int16_t net_open(const NetUrl&, const char* label, int32_t baud, int16_t, int16_t, int16_t,
                 bool dtr, bool rts) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return -3;
  net.fd = pair[0];
  net.peer = pair[1];
  net.opened = label;
  net.baud = baud;
  net.dtr = dtr;
  net.rts = rts;
  net.closed = false;
  return 0;
}
void net_close() {
  if (net.fd >= 0) close(net.fd);
  net.fd = -1;
  net.closed = true;
}
int net_poll_fd(bool want_write, short* events) {
  *events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
  return net.fd;
}
long net_read(uint8_t* out, std::size_t room) {
  const ssize_t n = recv(net.fd, out, room, 0);
  if (n > 0) return n;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return -1;
}
long net_write(const uint8_t* data, std::size_t n) {
  const ssize_t w = send(net.fd, data, n, MSG_NOSIGNAL);
  if (w > 0) ++net_writes;
  if (w >= 0) return w;
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}
long net_output_queued() { return 0; }
int16_t net_set_dtr(bool on) {
  net.dtr = on;
  return 0;
}
int16_t net_set_rts(bool on) {
  net.rts = on;
  return 0;
}
int16_t net_set_flow(bool on) {
  net.flow = on;
  return 0;
}
int16_t net_purge(int16_t which) {
  net.purged = which;
  return 0;
}
bool net_carrier() { return net.fd >= 0; }
bool net_cts() { return net_cts_up.load(); }
void net_port_name(const char*) {}
void net_quiet_notices(bool) {}
LinkKind net_link_kind() { return LinkKind::unknown; }
void net_describe(PortFindingFn finding) { finding("line: the stand-in", false); }

namespace {

using ptytest::cpu_seconds;
using ptytest::wall_seconds;

constexpr int16_t kCom2 = 1;

int16_t open_com2() { return port_open(kCom2, 3, kRxRingSize, kTxRingSize, 2400, 0, 1, 8, 1, 1); }

std::string peer_read(int ms, std::size_t want) {
  std::string got;
  const double until = wall_seconds() + ms / 1000.0;
  char buf[256];
  while (got.size() < want && wall_seconds() < until) {
    pollfd p{net.peer, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    const ssize_t n = read(net.peer, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

class LineChoice : public ::testing::Test {
 protected:
  void TearDown() override {
    port_close(kCom2);
    if (net.peer >= 0) close(net.peer);
    net = FakeNet{};
    net_writes = 0;
    net_cts_up = true;
  }
  testsupport::ScratchDir dir;
};

TEST_F(LineChoice, ALinkWhoseTextIsAUrlIsTheNetworkLine) {
  ASSERT_EQ(symlink("tcp://modems.example:2217", "COM2"), 0);
  ASSERT_EQ(open_com2(), 0);
  EXPECT_EQ(net.opened, "tcp://modems.example:2217");
  EXPECT_EQ(net.baud, 2400);
  EXPECT_TRUE(net.dtr && net.rts);

  // The same rings and checks as a device: bytes both ways, modem lines,
  // flow control and flush reach the back-end.
  EXPECT_EQ(port_puts(kCom2, "ATDT5551212", 13), 12);
  EXPECT_EQ(peer_read(1000, 12), "ATDT5551212\r");
  ASSERT_EQ(write(net.peer, "CONNECT 2400\r", 13), 13);
  std::string got;
  for (int i = 0; i < 13; ++i) {
    const int16_t v = port_getc_wait(kCom2, 18);
    if (v >= 0) got.push_back(static_cast<char>(v));
  }
  EXPECT_EQ(got, "CONNECT 2400\r");
  EXPECT_EQ(port_line_status(kCom2, 0, 7), 1);
  EXPECT_EQ(port_set_dtr(kCom2, 0), 0);
  EXPECT_FALSE(net.dtr);
  EXPECT_EQ(port_set_flow(kCom2, 30, 70, 1, 1), 0);
  EXPECT_TRUE(net.flow);
  EXPECT_EQ(port_restore(kCom2), 0);
  EXPECT_FALSE(net.flow);
  EXPECT_EQ(port_flush(kCom2, 3), 0);
  EXPECT_EQ(net.purged, 3);
  EXPECT_EQ(port_getc(40), kPortBadNumber);
  EXPECT_EQ(port_getc(0), kPortNotOpen);

  // The far end closes: carrier lost, and what is sent goes nowhere.
  close(net.peer);
  net.peer = -1;
  const double until = wall_seconds() + 2;
  while (port_line_status(kCom2, 0, 7) != 0 && wall_seconds() < until) {}
  EXPECT_EQ(port_line_status(kCom2, 0, 7), 0);
  EXPECT_EQ(port_putc(kCom2, 'x'), 0);
  EXPECT_EQ(port_close(kCom2), 0);
  EXPECT_TRUE(net.closed);
}

TEST_F(LineChoice, WaitingOnANetworkLineSleepsInItsPollYetSeesAByteAtOnce) {
  ASSERT_EQ(symlink("tcp://modems.example:2217", "COM2"), 0);
  ASSERT_EQ(open_com2(), 0);
  const double cpu0 = cpu_seconds(), wall0 = wall_seconds();
  std::atomic<double> sent_at{0};
  std::thread far([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sent_at = wall_seconds();
    [[maybe_unused]] const ssize_t w = write(net.peer, "x", 1);
  });
  int16_t v = kPortNoByte;
  while ((v = port_getc(kCom2)) == kPortNoByte) {
    kbd_hit();
    tick_count();
  }
  const double seen_at = wall_seconds();
  far.join();
  EXPECT_EQ(v, 'x');
  EXPECT_LT(seen_at - sent_at.load(), 0.02);
  EXPECT_LT((cpu_seconds() - cpu0) / (wall_seconds() - wall0), 0.05);
}

TEST_F(LineChoice, ANetworkLineSendsABurstInLargeWrites) {
  ASSERT_EQ(symlink("tcp://modems.example:2217", "COM2"), 0);
  ASSERT_EQ(open_com2(), 0);
  std::string block;
  for (int i = 0; i < 1029; ++i) block.push_back(static_cast<char>('a' + i % 26));
  // A block as a transfer sends it, then the next kit call: it leaves in
  // one write, or a few when the program was held up mid-block; never a
  // write a byte.
  for (const char c : block) ASSERT_EQ(port_putc(kCom2, c), 0);
  port_tx_free(kCom2);
  EXPECT_EQ(peer_read(1000, block.size()), block);
  EXPECT_LT(net_writes.load(), 16);
  // A command line leaves in port_puts, with no kit call after it.
  EXPECT_EQ(port_puts(kCom2, "ATH0", 13), 5);
  EXPECT_EQ(peer_read(1000, 5), "ATH0\r");
}

// CPU seconds of the calling thread alone (the far end's does not count).
double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(LineChoice, WaitingWhileCtsHoldsQueuedBytesSleeps) {
  ASSERT_EQ(symlink("tcp://modems.example:2217", "COM2"), 0);
  ASSERT_EQ(open_com2(), 0);
  ASSERT_EQ(port_set_flow(kCom2, 30, 70, 1, 1), 0);
  net_cts_up = false;
  EXPECT_EQ(port_query(kCom2, kQueryCtsHeld), 1);
  // Bursts queued on the held line, each followed by a wait of a tick or
  // two: however ready the line is to take them, the waits sleep.
  const double cpu0 = thread_cpu_seconds(), wall0 = wall_seconds();
  for (int burst = 0; burst < 30; ++burst) {
    for (int i = 0; i < 64; ++i) ASSERT_EQ(port_putc(kCom2, static_cast<int16_t>('a' + i % 26)), 0);
    EXPECT_EQ(port_getc_wait(kCom2, 2), kPortNoByte);
  }
  const double share = (thread_cpu_seconds() - cpu0) / (wall_seconds() - wall0);
  EXPECT_LT(share, 0.01);
  net_cts_up = true;
  EXPECT_EQ(port_query(kCom2, kQueryCtsHeld), 0);
  peer_read(200, 30 * 64);
}

// The hold is the port model's on every path: a byte queued while CTS
// holds the transmitter stays queued through waits and sleeps, however
// ready the line is to take it, and leaves once CTS rises.
TEST_F(LineChoice, ABytePutWhileCtsHoldsLeavesOnlyOnceCtsRises) {
  ASSERT_EQ(symlink("tcp://modems.example:2217", "COM2"), 0);
  ASSERT_EQ(open_com2(), 0);
  ASSERT_EQ(port_set_flow(kCom2, 30, 70, 1, 1), 0);
  net_cts_up = false;
  ASSERT_EQ(port_putc(kCom2, 'x'), 0);
  EXPECT_EQ(port_getc_wait(kCom2, 3), kPortNoByte);
  EXPECT_EQ(peer_read(100, 1), "");
  EXPECT_EQ(port_query(kCom2, kQueryTxEmpty), 0);
  net_cts_up = true;
  EXPECT_EQ(port_getc_wait(kCom2, 1), kPortNoByte);
  EXPECT_EQ(peer_read(1000, 1), "x");
}

// One line at a time: a second open is refused and named, and leaves the
// open line as it was; once closed, the name is chosen afresh.
TEST_F(LineChoice, ASecondOpenIsRefusedAndTheFirstLineGoesOn) {
  ASSERT_EQ(symlink("tcp://modems.example:2217", "COM2"), 0);
  ASSERT_EQ(open_com2(), 0);
  int16_t r = 0;
  const std::string err = ptytest::capture_stderr([&] { r = open_com2(); });
  EXPECT_EQ(r, kPortCannotOpen);
  EXPECT_NE(err.find("serial port COM2: already open"), std::string::npos) << err;
  EXPECT_FALSE(net.closed);
  EXPECT_EQ(port_puts(kCom2, "AT", 13), 3);
  EXPECT_EQ(peer_read(1000, 3), "AT\r");
  ASSERT_EQ(port_close(kCom2), 0);
  EXPECT_TRUE(net.closed);

  close(net.peer);
  net = FakeNet{};
  unlink("COM2");
  ptytest::Pty pty;
  ASSERT_EQ(symlink(pty.slave_path().c_str(), "COM2"), 0);
  ASSERT_EQ(open_com2(), 0);
  EXPECT_EQ(net.opened, "");
  EXPECT_EQ(port_puts(kCom2, "AT", 13), 3);
  EXPECT_EQ(pty.read_for(500, 3), "AT\r");
  EXPECT_EQ(port_close(kCom2), 0);
}

TEST_F(LineChoice, AnythingElseIsAPath) {
  ptytest::Pty pty;
  // A link to a device, and one whose text merely looks like a scheme.
  ASSERT_EQ(symlink(pty.slave_path().c_str(), "COM2"), 0);
  ASSERT_EQ(open_com2(), 0);
  EXPECT_EQ(net.opened, "");
  EXPECT_EQ(port_puts(kCom2, "AT", 13), 3);
  EXPECT_EQ(pty.read_for(500, 3), "AT\r");
  ASSERT_EQ(port_close(kCom2), 0);

  unlink("COM2");
  ASSERT_EQ(symlink("telnet:/nowhere", "COM2"), 0);
  int16_t r = 0;
  const std::string err = ptytest::capture_stderr([&] { r = open_com2(); });
  EXPECT_EQ(r, kPortCannotOpen);
  EXPECT_NE(err.find("COM2 -> telnet:/nowhere: No such file or directory"), std::string::npos)
      << err;
  EXPECT_EQ(net.opened, "");
}

}  // namespace
