// The simulated kit: rules, virtual time and records behave as tests rely on.
#include <gtest/gtest.h>

#include "kits/sim/sim_kit.h"
#include "kits/serial/serial_kit.h"

namespace {

int16_t open_port() {
  return port_open(1, 3, kRxRingSize, kTxRingSize, 2400, 0, 1, 8, 1, 1);
}

std::string drain(int16_t port) {
  std::string got;
  for (int v; (v = port_getc(port)) >= 0;) got.push_back(static_cast<char>(v));
  return got;
}

TEST(SimKit, OrderedRulesAnswerInTurnAfterTheirDelay) {
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  sim::rule("ATZ\r", "OK\r\n", 5);
  sim::rule("", "RING\r\n", 3);  // follows the first reply
  port_puts(1, "ATZ", 13);
  EXPECT_EQ(drain(1), "");
  ticks_wait(5);
  EXPECT_EQ(drain(1), "OK\r\n");
  ticks_wait(3);
  EXPECT_EQ(drain(1), "RING\r\n");
  EXPECT_EQ(sim::sent(), "ATZ\r");
  EXPECT_EQ(sim::rules_fired(), 2u);
}

TEST(SimKit, IdlePollingAdvancesVirtualTimeButArrivalIsSeenAtOnce) {
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  sim::at(100, sim::send("x"));
  const uint32_t start = tick_count();
  int16_t v = kPortNoByte;
  while ((v = port_getc(1)) == kPortNoByte) {
  }
  EXPECT_EQ(v, 'x');
  EXPECT_EQ(tick_count() - start, 100u);
}

TEST(SimKit, HeldTransmitterFillsTheRingAndRefusesWhenFull) {
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  sim::at(0, sim::hold_tx(true));
  for (int i = 0; i < kTxRingSize; ++i) ASSERT_EQ(port_putc(1, 'a'), 0);
  EXPECT_EQ(port_putc(1, 'a'), kPortTxFull);
  EXPECT_EQ(port_tx_free(1), 0);
  EXPECT_EQ(port_query(1, kQueryTxEnabled), 0);
  sim::at(sim::now() + 1, sim::hold_tx(false));
  ticks_wait(1);
  EXPECT_EQ(port_tx_free(1), kTxRingSize);
  EXPECT_EQ(sim::sent().size(), size_t{kTxRingSize});
}

TEST(SimKit, PeerSeesEveryByteAndAnswers) {
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  sim::set_peer([](const sim::PeerEvent& e) {
    if (e.kind == sim::PeerEvent::byte && e.value == 'C') sim::far_send("\x06");
  });
  port_putc(1, 'C');
  EXPECT_EQ(port_getc_wait(1, 18), 6);
}

TEST(SimKit, RecordsModemLinesAndRefusesBadArguments) {
  sim::reset();
  EXPECT_EQ(port_open(40, 3, kRxRingSize, kTxRingSize, 2400, 0, 1, 8, 1, 1), kPortBadNumber);
  EXPECT_EQ(port_open(1, 3, kRxRingSize, kTxRingSize, -27136, 0, 1, 8, 1, 1), kPortBadArgument);
  ASSERT_EQ(open_port(), 0);
  EXPECT_TRUE(sim::dtr());
  port_set_dtr(1, 0);
  EXPECT_TRUE(sim::has_event("DTR 0"));
  sim::at(3, sim::carrier(false));
  ticks_wait(3);
  EXPECT_EQ(port_line_status(1, 0, 7), 0);
}

// The contract's intent-named line helpers say what the modem lines say,
// and a port that is not open reads as no carrier and nothing held.
TEST(SerialKitLines, CarrierPresentFollowsTheCarrier) {
  sim::reset();
  EXPECT_FALSE(carrier_present(1));  // not open yet
  ASSERT_EQ(open_port(), 0);
  EXPECT_TRUE(carrier_present(1));
  sim::at(3, sim::carrier(false));
  ticks_wait(3);
  EXPECT_FALSE(carrier_present(1));
}

TEST(SerialKitLines, CtsHeldWhileTheFarEndLowersCtsWithFlowControlOn) {
  sim::reset();
  EXPECT_FALSE(cts_held(1));  // not open yet
  ASSERT_EQ(open_port(), 0);
  ASSERT_EQ(port_set_flow(1, 30, 70, 1, 1), 0);
  EXPECT_FALSE(cts_held(1));
  sim::at(3, sim::cts(false));
  ticks_wait(3);
  EXPECT_TRUE(cts_held(1));
  sim::at(6, sim::cts(true));
  ticks_wait(3);
  EXPECT_FALSE(cts_held(1));
}

}  // namespace
