// SPDX-License-Identifier: MIT
// The network back-end through its contract, against servers on loopback
// that the tests start: a scripted one in a thread, hostsim --listen, and
// ser2net serving a pseudo-terminal pair made here.
#include "kits/serial/net_line.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/monotonic_clock.h"
#include "kits/console/kit_wait.h"
#include "kits/serial/line_trace.h"
#include "kits/serial/telnet_codec.h"
#include "tests/support/loopback_port.h"
#include "tests/support/required_tool.h"
#include "tests/support/scratch_dir.h"

namespace {

// What the screen showed since CaptureStdout: its text leaves at the
// program's next sleep, as it would in a session.
std::string captured_screen() {
  kit_sleep(0);
  return testing::internal::GetCapturedStdout();
}

using Bytes = std::string;

using testsupport::free_port;

NetUrl url_of(const std::string& text) {
  NetUrl u;
  char why[160];
  EXPECT_EQ(read_link_url(text, u, why), LinkText::url) << text;
  return u;
}

// Reads data through the back-end until `needle` arrived, the line went,
// or `ms` passed; sleeps in poll on the back-end's socket.
Bytes read_until(const Bytes& needle, int ms, bool* gone = nullptr) {
  Bytes got;
  const int64_t until = now_ms() + ms;
  // As the port does: read, and sleep in poll only when nothing came.
  while (got.find(needle) == Bytes::npos && now_ms() < until) {
    uint8_t buf[512];
    const long n = net_read(buf, sizeof buf);
    if (n < 0) break;
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    if (n > 0) continue;
    short events = 0;
    const int fd = net_poll_fd(false, &events);
    if (fd < 0) break;
    pollfd p{fd, events, 0};
    poll(&p, 1, static_cast<int>(until - now_ms()));
  }
  if (gone != nullptr) *gone = !net_carrier();
  return got;
}

void write_all(const Bytes& data) {
  size_t done = 0;
  // net_write may take only part of the data, or none of it when its output is full. The five
  // seconds keep a far end that stopped reading from hanging the test.
  const int64_t until = now_ms() + 5000;
  while (done < data.size() && now_ms() < until) {
    const long n =
        net_write(reinterpret_cast<const uint8_t*>(data.data()) + done, data.size() - done);
    ASSERT_GE(n, 0);
    done += static_cast<size_t>(n);
    if (n == 0) {
      short events = 0;
      // Braced values are evaluated from left to right, so net_poll_fd has set events before it is
      // copied into p. The true asks it to wait for room to write as well.
      pollfd p{net_poll_fd(true, &events), events, 0};
      poll(&p, 1, 100);
    }
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller carries on
  // after the failure is recorded.
  ASSERT_EQ(done, data.size());
  // Let what the back-end holds leave.
  for (int i = 0; i < 50 && net_output_queued() > 0; ++i) {
    // An empty write adds nothing and only gives the back-end a turn to send what it holds. Fifty
    // turns of 10 ms bound the wait to about half a second.
    net_write(nullptr, 0);
    usleep(10000);
  }
}

TEST(NetParse, Urls) {
  struct Case {
    const char* text;
    LinkText kind;
    NetScheme scheme;
    const char* host;  // for a url; for a bad_url, how its reason begins
    uint16_t port;
  };
  const Case cases[] = {
      {"rfc2217://127.0.0.1:2217", LinkText::url, NetScheme::rfc2217, "127.0.0.1", 2217},
      {"telnet://modem.example.org:23", LinkText::url, NetScheme::telnet, "modem.example.org", 23},
      {"tcp://[::1]:7000", LinkText::url, NetScheme::tcp, "::1", 7000},
      {"rfc2217://[fe80::1%eth0]:65535", LinkText::url, NetScheme::rfc2217, "fe80::1%eth0", 65535},
      {"tcp://localhost:1", LinkText::url, NetScheme::tcp, "localhost", 1},
      {"/dev/ttyUSB0", LinkText::path, {}, "", 0},
      {"/dev/pts/3", LinkText::path, {}, "", 0},
      {"ttyS0", LinkText::path, {}, "", 0},
      {"tcp://host", LinkText::bad_url, {}, "no port; the form is tcp://HOST:PORT", 0},
      {"tcp://host:", LinkText::bad_url, {}, "no port;", 0},
      {"tcp://:23", LinkText::bad_url, {}, "no host;", 0},
      {"tcp://host:0", LinkText::bad_url, {}, "the port is a number from 1 to 65535;", 0},
      {"tcp://host:65536", LinkText::bad_url, {}, "the port is a number", 0},
      {"tcp://host:23x", LinkText::bad_url, {}, "the port is a number", 0},
      {"tcp://host:+23", LinkText::bad_url, {}, "the port is a number", 0},
      {"tcp://host:000023", LinkText::bad_url, {}, "the host or port is not one", 0},
      {"tcp://::1:23", LinkText::bad_url, {}, "no host;", 0},
      {"tcp://fe80::1:23", LinkText::bad_url, {}, "an IPv6 address goes in brackets", 0},
      {"tcp://[127.0.0.1]:23", LinkText::bad_url, {}, "the host or port is not one", 0},
      {"tcp://[::1:23", LinkText::bad_url, {}, "no ] after the IPv6 address;", 0},
      {"tcp://[::1]x:23", LinkText::bad_url, {}, "the host or port is not one", 0},
      {"tcp://ho st:23", LinkText::bad_url, {}, "the host or port is not one", 0},
      {"tcp://host/x:23", LinkText::bad_url, {}, "the host or port is not one", 0},
      {"telnet://127.0.0.1", LinkText::bad_url, {}, "no port; the form is telnet://HOST:PORT", 0},
      {"ssh://host:22", LinkText::bad_url, {}, "not a link kind the line takes; the forms are", 0},
      {"TCP://host:23", LinkText::bad_url, {}, "not a link kind", 0},
  };
  for (const Case& k : cases) {
    NetUrl u;
    char why[160] = "untouched";
    ASSERT_EQ(read_link_url(k.text, u, why), k.kind) << k.text;
    if (k.kind == LinkText::bad_url) {
      EXPECT_TRUE(std::string(why).starts_with(k.host)) << k.text << ": " << why;
      continue;
    }
    EXPECT_STREQ(why, "untouched") << k.text;
    if (k.kind == LinkText::path) continue;
    EXPECT_EQ(u.scheme, k.scheme) << k.text;
    EXPECT_STREQ(u.host, k.host) << k.text;
    EXPECT_EQ(u.port, k.port) << k.text;
  }
  NetUrl u;
  char why[160];
  EXPECT_EQ(read_link_url("tcp://" + std::string(255, 'h') + ":23", u, why), LinkText::url);
  EXPECT_EQ(read_link_url("tcp://" + std::string(256, 'h') + ":23", u, why), LinkText::bad_url);
}

TEST(NetOpen, FaultsAreMinusThreeWithOneLine) {
  struct Case {
    std::string url;
    const char* reason;
  };
  // An empty reason makes its check pass for whatever text came, since find("") gives 0. It is
  // used where the wording depends on the machine's network or resolver.
  const Case cases[] = {
      {"tcp://127.0.0.1:" + std::to_string(free_port()), "Connection refused"},
      {"rfc2217://[::1]:" + std::to_string(free_port()), ""},  // refused, or no IPv6 here
      {"telnet://no-such-host.invalid:23", ""},
  };
  for (const Case& k : cases) {
    testing::internal::CaptureStderr();
    const int64_t start = now_ms();
    EXPECT_EQ(net_open(url_of(k.url), k.url.c_str(), 2400, 0, 1, 8, true, true), -3) << k.url;
    // The connect limit also has to cover the name lookup of the third case; the 500 ms on top are
    // slack for a busy machine.
    EXPECT_LE(now_ms() - start, kNetConnectMs + 500) << k.url;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("serial port " + k.url + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(k.reason), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(net_carrier());
    // A failed open must leave the back-end as if no line had been opened: no descriptor to poll,
    // and -6 from a call that needs a line.
    short events = 0;
    EXPECT_EQ(net_poll_fd(true, &events), -1);
    EXPECT_EQ(net_set_dtr(false), -6);
  }
}

// A scripted server: accepts one connection on loopback and runs `play` on it
// in a thread.
class Scripted {
 public:
  explicit Scripted(std::function<void(int)> play) {
    listen_fd_ = testsupport::listen_loopback(port);
    thread_ = std::thread([this, play] {
      const int fd = accept(listen_fd_.get(), nullptr, nullptr);
      if (fd < 0) return;
      play(fd);
      close(fd);
    });
  }
  ~Scripted() {
    shutdown(listen_fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port = 0;

 private:
  testsupport::OwnedFd listen_fd_;
  std::thread thread_;
};

// Reads what arrives on `fd` until `needle` is among it or `ms` pass.
Bytes peer_read_until(int fd, const Bytes& needle, int ms) {
  // This is the server side's counterpart of read_until, on a plain socket with no telnet
  // decoding. It returns what came up to the end of the last read, which may go past the needle,
  // and stops early when the client closes.
  Bytes got;
  const int64_t until = now_ms() + ms;
  while (got.find(needle) == Bytes::npos && now_ms() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(until - now_ms())) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void peer_send(int fd, const Bytes& b) {
  // One write has to take the whole text, so that a script's messages go out together and a test
  // can rely on them being handed over in one piece.
  ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

Bytes B(std::initializer_list<int> bytes) {
  Bytes b;
  // The list of numbers lets a text hold zero bytes, which a string built from a plain literal
  // would be cut at.
  for (const int x : bytes) b.push_back(static_cast<char>(x));
  return b;
}

// Frames a body as a subnegotiation of option 44. The body goes in unchanged, so it must not hold
// 255, which would have to be doubled on the wire.
Bytes sb(std::initializer_list<int> body) { return B({255, 250, 44}) + B(body) + B({255, 240}); }

// What a server that takes every option says at once.
const Bytes kAgreeAll = B({255, 253, 0, 255, 251, 0, 255, 253, 3, 255, 251, 3, 255, 253, 44});
// Our opening requests, and the settings of a 2400 8N1 open with DTR and RTS up.
const Bytes kOpening = B({255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3, 255, 251, 44});
// The speed travels as four bytes, high one first: 0, 0, 9, 96 is 9 * 256 + 96 = 2400. The scripts
// wait for the last item, 11 with 0x99, as the sign that the whole set has arrived, so the order
// matters.
const Bytes kSettings2400 = sb({1, 0, 0, 9, 96}) + sb({2, 8}) + sb({3, 1}) + sb({4, 1}) +
                            sb({5, 8}) + sb({5, 11}) + sb({11, 0x99});
// An answer carries the number of its request plus 100 and the value the server settled on: 101
// answers 1, 102 answers 2. Equal values mean that the setting was taken.
const Bytes kAnswers2400 = sb({101, 0, 0, 9, 96}) + sb({102, 8}) + sb({103, 1}) + sb({104, 1});

struct Seen {
  // The server thread stores got first and sets done after it, so a test that has seen done true
  // can read got without a lock.
  std::atomic<bool> done{false};
  Bytes got;
};

TEST(NetRfc2217, SettingsLinesAndDataOnTheWire) {
  // seen is declared before the server because locals are destroyed in reverse: the server's
  // destructor joins the thread that writes to it.
  Seen seen;
  Scripted server([&](int fd) {
    Bytes got = peer_read_until(fd, kOpening, 3000);
    peer_send(fd, kAgreeAll);
    got += peer_read_until(fd, sb({11, 0x99}), 3000);
    // On the wire 255 in data is doubled, so the pair here must reach the reader as a single 255.
    // The modem state goes ahead of the data, so it has been handled once "x" is read.
    peer_send(fd, kAnswers2400 + sb({107, 0x90}) + B({'o', 'k', 255, 255, '\r', 0, 'x'}));
    // Hang-up, flow, purge, then data with IAC in it.
    got += peer_read_until(fd, B({'d', 255, 255, 'e'}), 3000);
    // 0x90 and 0x18 share the bit 0x10, but only 0x90 has 0x80, the carrier bit. Its loss is what
    // turns net_carrier false.
    peer_send(fd, sb({107, 0x18}));  // DCD drops
    got += peer_read_until(fd, "end", 3000);
    seen.got = got;
    seen.done = true;
  });
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.port);
  testing::internal::CaptureStdout();
  ASSERT_EQ(net_open(url_of(url), url.c_str(), 2400, 0, 1, 8, true, true), 0);
  // Binary both ways: CR NUL from the server is two data bytes.
  EXPECT_EQ(read_until("x", 3000), B({'o', 'k', 255, '\r', 0, 'x'}));
  EXPECT_TRUE(net_carrier());
  EXPECT_TRUE(net_cts());
  EXPECT_EQ(net_set_dtr(false), 0);
  EXPECT_EQ(net_set_rts(false), 0);
  EXPECT_EQ(net_set_flow(true), 0);
  EXPECT_EQ(net_purge(3), 0);
  write_all(B({'d', 255, 'e'}));
  // Nothing is expected as data; the call keeps the back-end reading for 300 ms so that it meets
  // the modem state the server sends after the 'e'.
  read_until("never", 300);
  EXPECT_FALSE(net_carrier()) << "NOTIFY-MODEMSTATE without DCD";
  // Carrier lost by a modem state leaves the connection itself usable: write_all would fail if
  // net_write gave -1, as it does once the server has closed.
  write_all("end");
  for (int i = 0; i < 300 && !seen.done; ++i) usleep(10000);
  net_close();
  EXPECT_EQ(captured_screen(), "");
  // The whole exchange is compared, so an extra, missing or reordered request fails. After the
  // opening and the settings come one request each for DTR and RTS, two for flow (5 with 3 and 5
  // with 16), one for the purge, and then the data with its 255 doubled.
  EXPECT_EQ(seen.got, kOpening + kSettings2400 + sb({5, 9}) + sb({5, 12}) + sb({5, 3}) +
                          sb({5, 16}) + sb({12, 3}) + B({'d', 255, 255, 'e'}) + "end");
}

TEST(NetRfc2217, RefusedSpeedIsMinusSeven) {
  Scripted server([&](int fd) {
    peer_read_until(fd, kOpening, 3000);
    peer_send(fd, kAgreeAll);
    peer_read_until(fd, sb({11, 0x99}), 3000);
    // 0x25, 0x80 is 37 * 256 + 128 = 9600, not the 2400 asked for, and a line at another speed is
    // of no use: the open fails instead of going on with a warning.
    peer_send(fd, sb({101, 0, 0, 0x25, 0x80}) + sb({102, 8}));
    // The script holds the connection open until the client leaves or a second has passed, so the
    // open fails because of the answer and not because the server went away.
    peer_read_until(fd, "never", 1000);
  });
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.port);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(net_open(url_of(url), url.c_str(), 2400, 0, 1, 8, true, true), -7);
  const std::string err = testing::internal::GetCapturedStderr();
  // The screen's text does not matter here, but the capture has to be ended before another test
  // can start one.
  captured_screen();
  EXPECT_NE(err.find("refused the speed 2400"), std::string::npos) << err;
  short events = 0;
  EXPECT_EQ(net_poll_fd(false, &events), -1);
}

TEST(NetRfc2217, RefusedSettingSaidOnceAndTheLineGoesOn) {
  Scripted server([&](int fd) {
    peer_read_until(fd, kOpening, 3000);
    peer_send(fd, kAgreeAll);
    peer_read_until(fd, sb({11, 0x99}), 3000);
    peer_send(fd, sb({101, 0, 0, 9, 96}) + sb({103, 3}) + sb({103, 3}) + "hi");
    peer_read_until(fd, "bye", 3000);
  });
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.port);
  testing::internal::CaptureStdout();
  ASSERT_EQ(net_open(url_of(url), url.c_str(), 2400, 0, 1, 8, true, true), 0);
  EXPECT_EQ(read_until("hi", 3000), "hi");
  write_all("bye");
  net_close();
  EXPECT_EQ(captured_screen(), url + ": the server kept the parity even instead of none\n");
}

// A server cannot steer the line with what nobody asked: a speed answer in
// its first segment, before it agreed to COM-PORT-OPTION, fails nothing; one
// in the middle of the session shows nothing (the trace says it was
// ignored); a DCD drop behind a flood of modem states in one segment is
// carrier lost.
TEST(NetRfc2217, UnaskedAnswersAndModemFloods) {
  Bytes flood;
  // Each state is 7 bytes long, so the flood is 280 bytes ahead of the one state that counts; a
  // back-end that kept only the first few would miss the drop.
  for (int i = 0; i < 40; ++i) flood += sb({107, 0x90});
  struct Case {
    const char* what;
    Bytes first;  // sent with the agreement, before the settings arrive
    Bytes later;  // sent after the settings were answered
    bool carrier;
    bool ignored;  // the trace says something was ignored
  };
  const Case cases[] = {
      {"speed answer in the first segment", sb({101, 0, 0, 0x25, 0x80}) + kAgreeAll, "", true,
       true},
      {"speed answer after agreeing, before the settings", kAgreeAll + sb({101, 0, 0, 0x25, 0x80}),
       "", true, true},
      {"speed answer mid-session", kAgreeAll, sb({101, 0, 0, 0x4b, 0x00}) + sb({103, 3}), true,
       true},
      {"DCD drop behind 40 modem states", kAgreeAll, flood + sb({107, 0x18}), false, false},
      {"DCD up again behind the drop", kAgreeAll, flood + sb({107, 0x18}) + sb({107, 0x98}), true,
       false},
  };
  for (const Case& k : cases) {
    Scripted server([&](int fd) {
      peer_read_until(fd, kOpening, 3000);
      peer_send(fd, k.first);
      peer_read_until(fd, sb({11, 0x99}), 3000);
      // "go" comes last in the same write, so once the client has read it, the answers and states
      // before it have been handled and carrier can be checked without a further wait.
      peer_send(fd, kAnswers2400 + k.later + "go");
      peer_read_until(fd, "bye", 3000);
    });
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.port);
    testsupport::ScratchDir dir;
    // The trace is opened ahead of the connection because in the first two cases the unasked
    // answer arrives while net_open is still negotiating.
    ASSERT_EQ(line_trace_open_file("trace.txt"), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(net_open(url_of(url), url.c_str(), 2400, 0, 1, 8, true, true), 0) << k.what;
    EXPECT_EQ(read_until("go", 3000), "go") << k.what;
    EXPECT_EQ(net_carrier(), k.carrier) << k.what;
    write_all("bye");
    net_close();
    line_trace_close();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << k.what;
    EXPECT_EQ(captured_screen(), "") << k.what;
    const std::string trace = testsupport::read_file("trace.txt");
    EXPECT_EQ(trace.find("ignored") != std::string::npos, k.ignored) << k.what << "\n" << trace;
  }
}

// A telnet server that contradicts every answer (switches BINARY off each
// time we agree, asks again each time we refuse) gets a few answers, then
// silence: the exchange ends instead of running as fast as the line goes.
TEST(NetTelnet, ContradictingServerIsAnsweredAFewTimes) {
  // The server's thread may still be counting when the test reads this, since net_close does not
  // wait for it; hence the atomic.
  std::atomic<int> answers{0};
  Scripted server([&](int fd) {
    peer_send(fd, B({255, 251, 0, 255, 253, 0, 255, 251, 24}));
    const int64_t until = now_ms() + 1500;
    Bytes pending;
    while (now_ms() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      Bytes reply;
      // The client sends no data and no subnegotiation here, so its output is a row of three-byte
      // requests: 255, a verb and an option.
      for (size_t i = 0; i + 3 <= pending.size(); i += 3) {
        const uint8_t verb = static_cast<uint8_t>(pending[i + 1]);
        // Turns each verb into the one that undoes it: DO (253) gets WONT (252), DONT (254) gets
        // WILL (251), WILL (251) gets DONT (254), and WONT (252) gets DO (253).
        const uint8_t contrary = verb == 253 ? 252 : verb == 254 ? 251 : verb == 251 ? 254 : 253;
        reply += B({255, contrary, static_cast<uint8_t>(pending[i + 2])});
        ++answers;
      }
      // A read can end inside a request, so the incomplete tail is kept for the next round: with 7
      // bytes pending, 7 - 7 % 3 = 6 are dropped and 1 stays.
      pending.erase(0, pending.size() - pending.size() % 3);
      if (!reply.empty()) peer_send(fd, reply);
    }
  });
  const std::string url = "telnet://127.0.0.1:" + std::to_string(server.port);
  ASSERT_EQ(net_open(url_of(url), url.c_str(), 2400, 0, 1, 8, true, true), 0);
  read_until("never", 1500);
  net_close();
  // The lower bound keeps the test from passing when the back-end says nothing at all. The count
  // includes its opening requests, not just its replies.
  EXPECT_GT(answers.load(), 0);
  EXPECT_LE(answers.load(), 4 * kTelnetAnswersPerOption + 4) << "answers for ever";
}

// A server that takes no COM-PORT-OPTION (hostsim itself): said once, and
// the line works as telnet.
TEST(NetRfc2217, ServerWithoutComPortGoesOnAsTelnet) {
  Scripted server([&](int fd) {
    peer_read_until(fd, kOpening, 3000);
    // The refusal of option 44 and the first data leave in one write, so the text behind the
    // refusal must survive the change to plain telnet.
    peer_send(fd, B({255, 253, 0, 255, 251, 0, 255, 254, 44}) + "hello");
    peer_read_until(fd, "never", 500);
  });
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.port);
  testing::internal::CaptureStdout();
  ASSERT_EQ(net_open(url_of(url), url.c_str(), 2400, 0, 1, 8, true, true), 0);
  EXPECT_EQ(read_until("hello", 3000), "hello");
  // DTR cannot be controlled on such a line, yet the call reports success, so a caller need not
  // know which kind of server it has.
  EXPECT_EQ(net_set_dtr(false), 0);
  bool gone = false;
  // The script ends after half a second without input and its socket is closed; the two seconds
  // here leave ample time to notice that.
  read_until("never", 2000, &gone);
  EXPECT_TRUE(gone) << "the server closed: carrier lost";
  // Once the server has closed, a read and a write both report -1, even a read that asks for no
  // bytes.
  EXPECT_EQ(net_read(nullptr, 0), -1);
  EXPECT_EQ(net_write(reinterpret_cast<const uint8_t*>("x"), 1), -1);
  net_close();
  EXPECT_EQ(captured_screen(),
            url + ": the server does not control the port; going on as telnet\n");
}

// Over telnet to a peer that refuses BINARY, a CR goes with a NUL after it.
TEST(NetTelnet, BareCrOutsideBinary) {
  Seen seen;
  Scripted server([&](int fd) {
    // The opening is read and dropped here, so seen.got starts behind it. A needless reply to the
    // refusals that follow would show up there and fail the comparison.
    peer_read_until(fd, B({255, 253, 3}), 3000);
    peer_send(fd, B({255, 254, 0, 255, 252, 0, 255, 253, 3, 255, 251, 3}) +
                      B({'a', '\r', 0, 'b', 255, 255}));
    seen.got = peer_read_until(fd, "z", 3000);
    seen.done = true;
  });
  const std::string url = "telnet://127.0.0.1:" + std::to_string(server.port);
  ASSERT_EQ(net_open(url_of(url), url.c_str(), 2400, 0, 1, 8, true, true), 0);
  // With BINARY refused, the NUL after a CR is padding and is taken out: a, CR, NUL, b arrives as
  // a, CR, b. The binary test above expects both bytes to stay.
  EXPECT_EQ(read_until(B({'b', 255}), 3000), B({'a', '\r', 'b', 255}));
  write_all(B({'A', 'T', '\r', 255, 'z'}));
  for (int i = 0; i < 300 && !seen.done; ++i) usleep(10000);
  EXPECT_EQ(seen.got, B({'A', 'T', '\r', 0, 255, 255, 'z'}));
  EXPECT_TRUE(net_carrier());
  net_close();
}

// A connection found gone is shut down, not closed: its descriptor keeps
// its number until net_close, so the number cannot come back as some other
// file meanwhile.
TEST(NetTcp, AConnectionGoneKeepsItsDescriptorUntilClose) {
  Scripted server([&](int fd) { peer_send(fd, "x"); });
  const std::string url = "tcp://127.0.0.1:" + std::to_string(server.port);
  ASSERT_EQ(net_open(url_of(url), url.c_str(), 2400, 0, 1, 8, true, true), 0);
  short events = 0;
  // The number is noted while the connection is alive, because net_poll_fd stops giving it out
  // once the line is found gone.
  const int fd = net_poll_fd(false, &events);
  ASSERT_GE(fd, 0);
  uint8_t buf[16];
  long n = 0;
  // The first read may give the "x" and later ones 0 until the close is seen; only -1 ends the
  // loop, within about three seconds.
  for (int i = 0; i < 300 && (n = net_read(buf, sizeof buf)) >= 0; ++i) usleep(10000);
  EXPECT_EQ(n, -1);
  EXPECT_FALSE(net_carrier());
  EXPECT_EQ(net_poll_fd(false, &events), -1);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);  // still ours
  net_close();
  // The number is invalid again only after net_close, which shows that it was the back-end that
  // held the descriptor until then.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// A link of the wrong kind is said once, on standard error and in the
// trace, as soon as it shows: a telnet server's opening on a tcp:// line at
// the first bytes, a far end that never negotiates on a telnet:// or
// rfc2217:// line at the end of the open. The data still arrives as it came.
TEST(NetLinkKind, AWrongKindIsSaidOnceAsSoonAsItShows) {
  struct Case {
    const char* scheme;
    Bytes opening;     // what the server sends at once
    const char* said;  // after "COM2 -> URL: "; "" when the kind fits
    const char* fits;  // the scheme named as the one that fits
  };
  const Bytes telnet_opening = B({255, 251, 3, 255, 253, 3, 255, 251, 1});
  const Case cases[] = {
      {"tcp", telnet_opening + "\r\nhello", "the far end speaks telnet; link it as ", "telnet"},
      {"tcp", "\r\nhello", "", ""},
      {"tcp", B({255}) + "\r\nhello", "", ""},  // IAC and no verb: data
      {"telnet", "\r\nhello", "the far end does not answer telnet negotiation; link it as ", "tcp"},
      {"rfc2217", "\r\nhello", "the far end does not answer telnet negotiation; link it as ",
       "tcp"},
      {"telnet", kAgreeAll + "\r\nhello", "", ""},
  };
  for (const Case& k : cases) {
    Scripted server([&](int fd) {
      peer_send(fd, k.opening);
      peer_read_until(fd, "bye", 6000);
      peer_send(fd, telnet_opening);  // a later command is no opening
    });
    const std::string host = "127.0.0.1:" + std::to_string(server.port);
    const std::string url = std::string(k.scheme) + "://" + host;
    SCOPED_TRACE(url + " " + k.said);
    testsupport::ScratchDir dir;
    ASSERT_EQ(line_trace_open_file("trace.txt"), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    net_port_name("COM2");
    ASSERT_EQ(net_open(url_of(url), url.c_str(), 2400, 0, 1, 8, true, true), 0);
    EXPECT_NE(read_until("hello", 3000).find("\r\nhello"), std::string::npos);
    write_all("bye");
    read_until("never", 300);
    net_close();
    line_trace_close();
    const std::string err = testing::internal::GetCapturedStderr();
    captured_screen();
    const std::string trace = testsupport::read_file("trace.txt");
    if (*k.said == 0) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(trace.find(" link "), std::string::npos) << trace;
      continue;
    }
    const std::string line = "COM2 -> " + url + ": " + k.said + std::string(k.fits) + "://" + host;
    EXPECT_EQ(err, std::string(program_invocation_short_name) + ": " + line + "\n");
    EXPECT_NE(trace.find(" link " + line + "\n"), std::string::npos) << trace;
  }
}

// --- Real servers -----------------------------------------------------------

// A child process, stopped and reaped at the end.
struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  ~Child() { stop(); }
  void stop() {
    // The test for a positive pid matters: kill with -1 would signal every process this user may
    // signal. A test that has reaped the child itself sets pid to -1 for the same reason.
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    // Both members go back to -1, so a stop by hand followed by the one in the destructor does
    // nothing the second time.
    pid = -1;
    if (out >= 0) close(out);
    out = -1;
  }
};

bool start(Child& c, std::vector<std::string> argv) {
  int p[2];
  // Both ends close themselves when the child runs its program; the copy that dup2 makes on
  // descriptor 1 does not inherit that flag and stays open as its output.
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(p[1], 1);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // A program that cannot be run ends the child with 127, while start has already returned true.
    // The caller notices by the missing output or the connection that never comes up.
    _exit(127);
  }
  // With the parent's writing end closed, a read on the other end sees the end of the file when
  // the child exits, instead of waiting for its whole time.
  close(p[1]);
  c.out = p[0];
  return c.pid > 0;
}

// The first line the child prints.
std::string first_line(Child& c, int ms) {
  std::string line;
  const int64_t until = now_ms() + ms;
  while (line.find('\n') == std::string::npos && now_ms() < until) {
    pollfd p{c.out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(until - now_ms())) <= 0) continue;
    char ch = 0;
    // Reading one byte at a time leaves whatever follows the line in the pipe. The newline is part
    // of the result; a child that ends early gives a shorter text without one.
    if (read(c.out, &ch, 1) != 1) break;
    line.push_back(ch);
  }
  return line;
}

class NetHostsim : public ::testing::TestWithParam<const char*> {};

// hostsim's modem over both of its network modes: commands, a dial, and the
// hang-up when we close.
TEST_P(NetHostsim, ModemAnswers) {
  const bool telnet = std::string(GetParam()) == "telnet";
  Child hostsim;
  std::vector<std::string> argv{HOSTSIM_PATH, "--listen", "127.0.0.1:0", "-1", "-l", "/dev/null"};
  if (!telnet) argv.push_back("--raw");
  ASSERT_TRUE(start(hostsim, argv));
  const std::string line = first_line(hostsim, 5000);
  ASSERT_EQ(line.rfind("hostsim: listening on 127.0.0.1:", 0), 0u) << line;
  // Port 0 let hostsim choose, so the number is cut from its line: it starts after the last colon,
  // and the 2 taken off the length stand for that colon and the newline at the end.
  const std::string url = std::string(GetParam()) + "://127.0.0.1:" +
                          line.substr(line.rfind(':') + 1, line.size() - line.rfind(':') - 2);
  ASSERT_EQ(net_open(url_of(url), url.c_str(), 2400, 0, 1, 8, true, true), 0);
  write_all("ATZ\r");
  EXPECT_NE(read_until("OK\r\n", 3000).find("OK\r\n"), std::string::npos);
  write_all("ATDT 5551234\r");
  EXPECT_NE(read_until("CONNECT", 5000).find("CONNECT"), std::string::npos);
  EXPECT_TRUE(net_carrier());
  net_close();
  int status = 0;
  // The child is polled for instead of waited for, so a hostsim that does not end after the
  // hang-up fails the test after five seconds rather than hanging it.
  const int64_t until = now_ms() + 5000;
  while (waitpid(hostsim.pid, &status, WNOHANG) == 0 && now_ms() < until) usleep(20000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "hostsim -1 ends when we hang up";
  // The child was reaped above, so the destructor must not signal or wait for a number that may
  // belong to another process by now.
  hostsim.pid = -1;
}

INSTANTIATE_TEST_SUITE_P(Modes, NetHostsim, ::testing::Values("telnet", "tcp"));

// ser2net serving a pseudo-terminal pair made here, over each accepter.
class NetSer2net : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing ser2net fails these tests; it does not skip them.
    ASSERT_TRUE(testsupport::tool_installed("ser2net"));
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    termios t{};
    tcgetattr(master_, &t);
    // Raw settings keep the pseudo-terminal from echoing or translating bytes, either of which
    // would break a test that compares all 256 values.
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    dir_ = testsupport::make_temp_dir("net-line-test");
    ASSERT_FALSE(dir_.empty());
    const char* modes[] = {"telnet(rfc2217)", "telnet", ""};
    std::ofstream yaml(dir_ + "/ser2net.yaml");
    for (int i = 0; i < 3; ++i) {
      ports_[i] = free_port();
      yaml << "connection: &line" << i << "\n"
           << "  accepter: " << modes[i] << (i < 2 ? "," : "") << "tcp,127.0.0.1," << ports_[i]
           << "\n"
           << "  enable: on\n"
           << "  options:\n"
           << "    kickolduser: true\n"
           << "  connector: serialdev," << ptsname(master_) << ",2400n81,local\n";
    }
    // The file is closed first so that its text is on disk before ser2net reads it.
    yaml.close();
    ASSERT_TRUE(start(
        ser2net_, {"/usr/sbin/ser2net", "-n", "-c", dir_ + "/ser2net.yaml", "-P", dir_ + "/pid"}));
    // Ready once it takes connections.
    const int64_t until = now_ms() + 5000;
    bool up = false;
    while (!up && now_ms() < until) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(ports_[2]);
      up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (!up) usleep(50000);
    }
    ASSERT_TRUE(up) << "ser2net did not start";
    usleep(200000);  // the probe's connection is let go
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp or in the test has failed, so the line may still
    // be open here, and the master or the directory may never have been made.
    net_close();
    ser2net_.stop();
    if (master_ >= 0) close(master_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Bytes pty_read_until(const Bytes& needle, int ms) {
    Bytes got;
    const int64_t until = now_ms() + ms;
    while (got.find(needle) == Bytes::npos && now_ms() < until) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(until - now_ms())) <= 0) continue;
      char buf[512];
      const ssize_t n = read(master_, buf, sizeof buf);
      // The master of a pseudo-terminal gives EIO while no program has the other side open. That
      // is a reason to wait here, whereas other errors end the read.
      if (n < 0 && errno == EIO) {
        usleep(20000);  // ser2net has not opened the device yet
        continue;
      }
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  void exchange(NetScheme scheme, const std::string& url) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(net_open(url_of(url), url.c_str(), 9600, 0, 1, 8, true, true), 0) << url;
    const std::string said = captured_screen();
    EXPECT_EQ(said, "") << url;
    // Every byte value both ways, 255 and CR NUL included.
    Bytes all;
    // Counting to 512 sends the 256 values twice, so the step from 255 back to 0 is in the data
    // too. With CR, NUL and "end" the text is 517 bytes.
    for (int i = 0; i < 512; ++i) all.push_back(static_cast<char>(i & 0xFF));
    all += "\r";
    all.push_back('\0');
    all += "end";
    write_all(all);
    EXPECT_EQ(pty_read_until(all, 5000), all) << url;
    ASSERT_EQ(write(master_, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    EXPECT_EQ(read_until(all, 5000), all) << url;
    EXPECT_TRUE(net_carrier());
    // The port-control calls are tried only where the protocol can carry them. The text sent
    // afterwards shows that their requests did not end up among the data or stop the line.
    if (scheme == NetScheme::rfc2217) {
      EXPECT_EQ(net_set_dtr(false), 0);
      EXPECT_EQ(net_set_flow(true), 0);
      EXPECT_EQ(net_set_flow(false), 0);
      EXPECT_EQ(net_purge(3), 0);
      write_all("after");
      EXPECT_EQ(pty_read_until("after", 3000), "after");
    }
  }
  int master_ = -1;
  std::string dir_;
  uint16_t ports_[3] = {};
  Child ser2net_;
};

TEST_F(NetSer2net, EveryByteBothWaysOverEachAccepter) {
  const char* schemes[] = {"rfc2217", "telnet", "tcp"};
  const NetScheme values[] = {NetScheme::rfc2217, NetScheme::telnet, NetScheme::tcp};
  for (int i = 0; i < 3; ++i) {
    // An ASSERT that fails in exchange returns only from there, so the line is closed below and
    // the remaining accepters are still tried.
    exchange(values[i], std::string(schemes[i]) + "://127.0.0.1:" + std::to_string(ports_[i]));
    net_close();
    usleep(300000);  // ser2net lets the device go before the next connection
  }
}

TEST_F(NetSer2net, DeviceClosedIsCarrierLost) {
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(ports_[0]);
  testing::internal::CaptureStdout();
  ASSERT_EQ(net_open(url_of(url), url.c_str(), 2400, 0, 1, 8, true, true), 0);
  captured_screen();
  write_all("x");
  // Seeing the "x" proves that ser2net has the device open, so that closing the master next is a
  // hang-up and not a device that was never there.
  EXPECT_EQ(pty_read_until("x", 3000), "x");
  close(master_);
  // This keeps TearDown from closing the same number a second time.
  master_ = -1;
  bool gone = false;
  read_until("never", 5000, &gone);
  EXPECT_TRUE(gone);
  short events = 0;
  EXPECT_EQ(net_poll_fd(false, &events), -1) << "a closed connection is not polled again";
}

}  // namespace
