// SPDX-License-Identifier: MIT
// The port model's own rules, on the simulated kit: the ring sizes and their
// wrap, the transmit holds, what port_query says, the argument and state
// checks, and which calls count as progress for the idle rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kits/console/kit_wait.h"
#include "kits/serial/port_model.h"
#include "kits/serial/serial_kit.h"
#include "kits/sim/sim_kit.h"

namespace {

int16_t open_port() { return port_open(1, 3, kRxRingSize, kTxRingSize, 2400, 0, 1, 8, 1, 1); }

// Bytes that show their place in a stream: a run out of order or a lost
// byte changes what follows.
std::string numbered(std::size_t n, std::size_t from = 0) {
  std::string s;
  for (std::size_t i = from; i < from + n; ++i)
    s.push_back(static_cast<char>((i * 7 + i / 251) & 0xFF));
  return s;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(PortModel, ReceiveRingHoldsItsSizeAndTheRestWaitsInOrder) {
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  // Twice round the ring: the far end's surplus waits in the line, none is
  // dropped, and the ring's wrap keeps the order.
  const std::string stream = numbered(2 * kRxRingSize + 1000);
  sim::far_send(stream);
  ticks_wait(1);
  EXPECT_EQ(port_rx_count(), std::size_t{kRxRingSize});
  EXPECT_EQ(sim::rx_waiting(), stream.size());
  std::string got;
  for (std::size_t i = 0; i < 3 * stream.size() && got.size() < stream.size(); ++i) {
    const int16_t v = port_getc(1);
    if (v >= 0) got.push_back(static_cast<char>(v));
    EXPECT_LE(port_rx_count(), std::size_t{kRxRingSize});
  }
  EXPECT_EQ(got, stream);
  EXPECT_EQ(port_getc(1), kPortNoByte);
}

TEST(PortModel, FaultsInTheStreamAreBoundedAndKeepTheirPlace) {
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  sim::at(1, sim::send("a"));
  for (int i = 0; i < 20; ++i) sim::at(1, sim::rx_fault(static_cast<int16_t>(-10 - i)));
  sim::at(1, sim::send("b"));
  ticks_wait(2);
  std::vector<int16_t> got;
  for (int i = 0; i < 40; ++i) {
    const int16_t v = port_getc(1);
    if (v == kPortNoByte) break;
    got.push_back(v);
  }
  // The first sixteen faults are kept where they came; later ones are dropped.
  std::vector<int16_t> want{'a'};
  for (int i = 0; i < 16; ++i) want.push_back(static_cast<int16_t>(-10 - i));
  want.push_back('b');
  EXPECT_EQ(got, want);
}

TEST(PortModel, TransmitRingWrapsInOrderAndTakesNoMoreThanItsSize) {
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  // Move the ring's start well into it, then fill it whole across its end.
  const std::string first = numbered(1500);
  const std::string second = numbered(kTxRingSize, first.size());
  sim::at(1, sim::hold_tx(true));
  ticks_wait(1);
  ASSERT_EQ(port_write(1, bytes(first), static_cast<int16_t>(first.size())), 1500);
  EXPECT_EQ(port_tx_free(1), kTxRingSize - 1500);
  sim::at(sim::now() + 1, sim::hold_tx(false));
  ticks_wait(2);
  EXPECT_EQ(port_tx_free(1), kTxRingSize);
  sim::at(sim::now() + 1, sim::hold_tx(true));
  ticks_wait(2);
  EXPECT_EQ(port_write(1, bytes(second), static_cast<int16_t>(second.size())), kTxRingSize);
  EXPECT_EQ(port_tx_free(1), 0);
  EXPECT_EQ(port_write(1, bytes(second), 1), kPortTxFull);
  EXPECT_EQ(port_putc(1, 'x'), kPortTxFull);
  EXPECT_EQ(sim::tx_high_water(), std::size_t{kTxRingSize});
  sim::at(sim::now() + 1, sim::hold_tx(false));
  ticks_wait(2);
  EXPECT_EQ(sim::sent(), first + second);
}

// What holds the transmitter, and what port_query says of each hold. CTS
// holds only with flow control on; XOFF and the line's own stop always.
TEST(PortModel, HoldsStopTheTransmitterAndQueriesNameThem) {
  const struct Case {
    const char* what;
    bool flow, cts, xoff, stopped;
    bool leaves;
    int16_t tx_enabled, xoff_held, cts_held;
  } cases[] = {
      {"nothing held", false, true, false, false, true, 1, 0, 0},
      {"CTS low, no flow control", false, false, false, false, true, 1, 0, 0},
      {"CTS low, flow control", true, false, false, false, false, 0, 0, 1},
      {"CTS up, flow control", true, true, false, false, true, 1, 0, 0},
      {"XOFF", false, true, true, false, false, 0, 1, 0},
      {"XOFF and CTS low, flow control", true, false, true, false, false, 0, 1, 1},
      {"stopped by the line", false, true, false, true, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    ASSERT_EQ(open_port(), 0);
    if (c.flow) { ASSERT_EQ(port_set_flow(1, 30, 70, 1, 1), 0); }
    sim::at(1, sim::cts(c.cts));
    sim::at(1, sim::xoff(c.xoff));
    sim::at(1, sim::hold_tx(c.stopped));
    ticks_wait(2);
    EXPECT_EQ(port_query(1, kQueryTxEnabled), c.tx_enabled);
    EXPECT_EQ(port_query(1, kQueryXoffHeld), c.xoff_held);
    EXPECT_EQ(port_query(1, kQueryCtsHeld), c.cts_held);
    EXPECT_EQ(cts_held(1), c.cts_held == 1);
    ASSERT_EQ(port_puts(1, "AT", 13), 3);
    ticks_wait(3);
    EXPECT_EQ(sim::sent(), c.leaves ? "AT\r" : "");
    EXPECT_EQ(port_query(1, kQueryTxEmpty), c.leaves ? 1 : 0);
    EXPECT_EQ(port_tx_free(1), c.leaves ? kTxRingSize : kTxRingSize - 3);
    // Released, what waited leaves and the queries say so.
    sim::at(sim::now() + 1, sim::cts(true));
    sim::at(sim::now() + 1, sim::xoff(false));
    sim::at(sim::now() + 1, sim::hold_tx(false));
    ticks_wait(3);
    EXPECT_EQ(sim::sent(), "AT\r");
    EXPECT_EQ(port_query(1, kQueryTxEmpty), 1);
    EXPECT_EQ(port_query(1, kQueryTxEnabled), 1);
  }
}

TEST(PortModel, ReceiveEmptyCountsAFaultStillToCome) {
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  EXPECT_EQ(port_query(1, kQueryRxEmpty), 1);
  sim::at(1, sim::send("z"));
  sim::at(1, sim::rx_fault(-3));
  ticks_wait(2);
  EXPECT_EQ(port_query(1, kQueryRxEmpty), 0);
  EXPECT_EQ(port_getc(1), 'z');
  EXPECT_EQ(port_query(1, kQueryRxEmpty), 0);  // the fault still waits
  EXPECT_EQ(port_getc(1), -3);
  EXPECT_EQ(port_query(1, kQueryRxEmpty), 1);
}

TEST(PortModel, OpenChecksItsArguments) {
  const struct Case {
    int16_t port, mode;
    int32_t baud;
    int16_t parity, stop_bits, data_bits;
    int16_t result;
  } cases[] = {
      {1, 3, 2400, 0, 1, 8, 0},
      {-1, 3, 2400, 0, 1, 8, kPortBadNumber},
      {35, 3, 2400, 0, 1, 8, kPortBadNumber},
      {34, 3, 2400, 0, 1, 8, 0},
      {1, 3, 9, 0, 1, 8, kPortBadArgument},
      {1, 3, 10, 0, 1, 8, 0},
      {1, 3, 115200, 0, 1, 8, 0},
      {1, 3, 115201, 0, 1, 8, kPortBadArgument},
      {1, 0, 2400, 0, 1, 8, kPortBadArgument},
      {1, 1, 2400, 0, 1, 8, 0},
      {1, 4, 2400, 0, 1, 8, kPortBadArgument},
      {1, 3, 2400, -1, 1, 8, kPortBadArgument},
      {1, 3, 2400, 2, 1, 8, 0},
      {1, 3, 2400, 3, 1, 8, kPortBadArgument},
      {1, 3, 2400, 0, 0, 8, kPortBadArgument},
      {1, 3, 2400, 0, 2, 8, 0},
      {1, 3, 2400, 0, 3, 8, kPortBadArgument},
      {1, 3, 2400, 0, 1, 4, kPortBadArgument},
      {1, 3, 2400, 0, 1, 5, 0},
      {1, 3, 2400, 0, 1, 9, kPortBadArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "port " << c.port << " mode " << c.mode << " baud " << c.baud
                                    << " format " << c.parity << c.stop_bits << c.data_bits);
    sim::reset();
    EXPECT_EQ(port_open(c.port, c.mode, kRxRingSize, kTxRingSize, c.baud, c.parity, c.stop_bits,
                        c.data_bits, 1, 1),
              c.result);
    EXPECT_EQ(sim::port_is_open(), c.result == 0);  // a refusal never reaches the line
    if (c.result == 0) { EXPECT_EQ(port_close(c.port), 0); }
  }
}

// Every operation on a port that is not open, or that does not exist, or
// with an argument out of range; and what reads as "nothing" instead.
TEST(PortModel, OperationsCheckThePortAndTheirArguments) {
  uint8_t buffer[4] = {'a', 'b', 'c', 'd'};
  const struct Case {
    const char* what;
    std::function<int16_t(int16_t port)> call;
    int16_t closed;  // on port 1 while none is open, and on port 2 while 1 is
  } calls[] = {
      {"enable", [](int16_t p) { return port_enable(p, 3); }, kPortNotOpen},
      {"close", [](int16_t p) { return port_close(p); }, kPortNotOpen},
      {"restore", [](int16_t p) { return port_restore(p); }, kPortNotOpen},
      {"set_dtr", [](int16_t p) { return port_set_dtr(p, 1); }, kPortNotOpen},
      {"set_rts", [](int16_t p) { return port_set_rts(p, 1); }, kPortNotOpen},
      {"flush", [](int16_t p) { return port_flush(p, 3); }, kPortNotOpen},
      {"set_flow", [](int16_t p) { return port_set_flow(p, 30, 70, 1, 1); }, kPortNotOpen},
      {"flow_signal", [](int16_t p) { return port_flow_signal(p, 3); }, kPortNotOpen},
      {"query", [](int16_t p) { return port_query(p, kQueryRxEmpty); }, kPortNotOpen},
      {"getc", [](int16_t p) { return port_getc(p); }, kPortNotOpen},
      {"getc_wait", [](int16_t p) { return port_getc_wait(p, 2); }, kPortNotOpen},
      {"putc", [](int16_t p) { return port_putc(p, 'a'); }, kPortNotOpen},
      {"write", [&](int16_t p) { return port_write(p, buffer, 4); }, kPortNotOpen},
      {"read", [&](int16_t p) { return port_read(p, buffer, 4, -1); }, kPortNotOpen},
      {"line_status", [](int16_t p) { return port_line_status(p, 0, 7); }, 0},  // no carrier
      {"tx_free", [](int16_t p) { return port_tx_free(p); }, 0},                // no room
  };
  for (const Case& c : calls) {
    SCOPED_TRACE(c.what);
    sim::reset();
    EXPECT_EQ(c.call(1), c.closed);
    if (c.closed != 0) {
      EXPECT_EQ(c.call(-1), kPortBadNumber);
      EXPECT_EQ(c.call(35), kPortBadNumber);
    }
    ASSERT_EQ(open_port(), 0);
    EXPECT_EQ(c.call(2), c.closed);
    EXPECT_TRUE(sim::port_is_open());
    EXPECT_EQ(sim::sent(), "");
  }

  const struct Refusal {
    const char* what;
    std::function<int16_t()> call;
  } refusals[] = {
      {"flush -1", [] { return port_flush(1, -1); }},
      {"flush 4", [] { return port_flush(1, 4); }},
      {"query 3", [] { return port_query(1, 3); }},
      {"query 24", [] { return port_query(1, 24); }},
      {"line_status register 1", [] { return port_line_status(1, 1, 7); }},
      {"line_status bit -1", [] { return port_line_status(1, 0, -1); }},
      {"line_status bit 8", [] { return port_line_status(1, 0, 8); }},
      {"write no data", [] { return port_write(1, nullptr, 4); }},
      {"write -1 bytes", [&] { return port_write(1, buffer, -1); }},
  };
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  for (const Refusal& r : refusals) EXPECT_EQ(r.call(), kPortBadArgument) << r.what;
  EXPECT_EQ(port_write(1, buffer, 0), 0);
  EXPECT_EQ(sim::sent(), "");
  EXPECT_EQ(port_query(1, kQueryRxEmpty), 1);
  EXPECT_EQ(port_query(1, kQueryTxEmpty), 1);
}

// Calls of `op` in a row, from a fresh count, until the clock moves.
int calls_until_the_clock_moves(const std::function<void()>& op) {
  kit_note_progress();
  const uint32_t start = sim::now();
  for (int n = 1; n <= 10 * kKitIdleCalls; ++n) {
    op();
    if (sim::now() != start) return n;
  }
  return -1;
}

// A call that finds nothing to do counts toward the idle sleep, whatever it
// asks; one that takes or queues a byte starts the count again.
TEST(PortModel, FruitlessCallsShareTheIdleRuleAndProgressRestartsIt) {
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  uint8_t buffer[4];
  const struct Fruitless {
    const char* what;
    std::function<void()> call;
  } fruitless[] = {
      {"getc", [] { port_getc(1); }},
      {"read", [&] { port_read(1, buffer, 4, -1); }},
      {"query", [] { port_query(1, kQueryRxEmpty); }},
      {"line_status", [] { port_line_status(1, 0, 7); }},
      {"tx_free", [] { port_tx_free(1); }},
      {"set_dtr", [] { port_set_dtr(1, 1); }},
      {"flow_signal", [] { port_flow_signal(1, 3); }},
  };
  const int per_tick = calls_until_the_clock_moves(fruitless[0].call);
  EXPECT_GE(per_tick, kKitIdleCalls);
  EXPECT_LE(per_tick, kKitIdleCalls + 1);
  for (const Fruitless& f : fruitless) {
    EXPECT_EQ(calls_until_the_clock_moves(f.call), per_tick) << f.what;
  }

  const struct Progress {
    const char* what;
    std::function<void()> call;
  } progress[] = {
      {"getc takes a byte", [] { EXPECT_EQ(port_getc(1), 'q'); }},
      {"read takes a byte", [&] { EXPECT_EQ(port_read(1, buffer, 1, -1), 1); }},
      {"putc queues a byte", [] { EXPECT_EQ(port_putc(1, 'p'), 0); }},
      {"write queues bytes", [] { EXPECT_EQ(port_write(1, bytes("pp"), 2), 2); }},
  };
  for (const Progress& p : progress) {
    SCOPED_TRACE(p.what);
    sim::far_send("q");
    ticks_wait(1);
    const uint32_t start = sim::now();
    for (int i = 0; i < per_tick - 2; ++i) port_query(1, kQueryRxEmpty);
    p.call();
    for (int i = 0; i < per_tick - 2; ++i) port_query(1, kQueryRxEmpty);
    EXPECT_EQ(sim::now(), start);
    for (int i = 0; i < 4; ++i) port_query(1, kQueryRxEmpty);
    EXPECT_EQ(sim::now(), start + 1);
    port_flush(1, 3);
  }
}

}  // namespace

namespace {

// What port_run_echoes says of the run just taken, as "1" and "0" a byte.
std::string marks_of_run(int16_t n) {
  std::vector<uint8_t> marks(static_cast<std::size_t>(n) + 1, 9);
  const int16_t count = port_run_echoes(1, marks.data(), n + 1);
  std::string s;
  for (const uint8_t m : marks) s.push_back(static_cast<char>('0' + m));
  EXPECT_EQ(static_cast<std::size_t>(count),
            static_cast<std::size_t>(std::count(s.begin(), s.end(), '1')));
  return s;
}

TEST(PortModel, EchoMarksGoWithTheirBytesThroughEveryTakeAndTheRingsWrap) {
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  // A prompt for a secret and text up to 2 bytes short of the ring's end,
  // all taken but the last 3; the echo of the answer then wraps round the
  // ring after its second byte.
  const std::string before = "Password: " + std::string(kRxRingSize - 12, 'x');
  sim::far_send(before);
  ticks_wait(1);
  std::vector<uint8_t> got(kRxRingSize);
  const auto most = static_cast<int16_t>(before.size() - 3);
  ASSERT_EQ(port_read(1, got.data(), most, -1), most);
  EXPECT_EQ(marks_of_run(0), "0");
  ASSERT_EQ(port_puts(1, "pw1", 13), 4);
  sim::far_send("pw1\r\npw1 named again\r\n");
  ticks_wait(1);
  // One run across the wrap: the filler, the echo, its line end.
  ASSERT_EQ(port_read(1, got.data(), 64, 13), 7);
  EXPECT_EQ(marks_of_run(7), "00011100");
  EXPECT_EQ(port_getc(1), '\n');
  EXPECT_EQ(marks_of_run(1), "00");
  // Text that merely begins with the secret is no echo.
  EXPECT_EQ(port_getc(1), 'p');
  EXPECT_EQ(marks_of_run(1), "00");
  // A take that gives nothing leaves no marks of an earlier run.
  ASSERT_EQ(port_flush(1, 1), 0);
  EXPECT_EQ(port_read(1, got.data(), 64, 13), kPortNoByte);
  EXPECT_EQ(port_run_echoes(1, nullptr, 0), 0);
  EXPECT_EQ(port_run_echoes(1, got.data(), -1), kPortBadArgument);
  EXPECT_EQ(port_run_echoes(0, got.data(), 1), kPortNotOpen);
}

}  // namespace
