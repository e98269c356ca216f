// SPDX-License-Identifier: MIT
// The simulated kit: rules, virtual time and records behave as tests rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "kits/console/kit_wait.h"
#include "kits/console/tick_time.h"
#include "kits/serial/serial_kit.h"
#include "kits/sim/sim_kit.h"

namespace {

int16_t open_port() { return port_open(1, 3, kRxRingSize, kTxRingSize, 2400, 0, 1, 8, 1, 1); }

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
  while ((v = port_getc(1)) == kPortNoByte) {}
  EXPECT_EQ(v, 'x');
  EXPECT_EQ(tick_count() - start, 100u);
}

// A tick is 65536 / 1,193,182 s wherever the kit turns ticks into time: the
// clock in nanoseconds, a sleep given in nanoseconds, a wait given in ticks
// and one given in seconds all agree, also a day into a session.
TEST(SimKit, OneTickHasOneLengthInEveryConversion) {
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  EXPECT_EQ(seconds_to_ticks(30'000), 546'195);  // 546,195.37
  for (int i = 0; i < 3; ++i) sleep_seconds(30'000);
  const int64_t ticks = 3 * 546'195;
  EXPECT_EQ(kit_tick(), ticks);
  // 25 hours of ticks to the nanosecond: the clock and the ticks agree.
  const long double exact_ns = static_cast<long double>(ticks) * 65'536 * 1e9L / 1'193'182;
  EXPECT_LE(std::fabs(static_cast<long double>(kit_now_ns()) - exact_ns), 1.0L);
  // A sleep of k ticks' nanoseconds lasts k ticks (nothing is due on the way).
  for (const int64_t k : {1, 2, 19, 1000}) {
    const int64_t before = kit_tick();
    kit_sleep(tick_start_ns(before + k) - kit_now_ns());
    EXPECT_EQ(kit_tick() - before, k) << k;
  }
  // port_getc_wait's ticks, on the same clock.
  const int64_t before = kit_tick();
  EXPECT_EQ(port_getc_wait(1, 37), kPortNoByte);
  EXPECT_EQ(kit_tick() - before, 37);
}

// The transmit path users run: a burst of port_putc stays queued until the
// program's next kit call, port_puts leaves at once, and neither is cut by
// the far end's answers to it; a hold the far end answers with stops the
// very next byte (the model's own rule: the simulated line holds nothing).
TEST(SimKit, BurstsLeaveAtTheNextCallAndTextAtOnce) {
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  std::string seen;
  sim::set_peer([&](const sim::PeerEvent& e) {
    if (e.kind == sim::PeerEvent::byte) seen.push_back(static_cast<char>(e.value));
  });
  sim::peer_rest(UINT32_MAX);
  for (const char c : std::string("ATZ\r")) ASSERT_EQ(port_putc(1, c), 0);
  EXPECT_EQ(seen, "");  // still the program's burst
  EXPECT_EQ(port_getc(1), kPortNoByte);
  EXPECT_EQ(seen, "ATZ\r");
  EXPECT_EQ(port_puts(1, "ATH", 13), 4);
  EXPECT_EQ(seen, "ATZ\rATH\r");

  sim::reset();
  ASSERT_EQ(open_port(), 0);
  sim::rule("AT", sim::xoff(true));
  sim::rule("", sim::xoff(false), 3);
  EXPECT_EQ(port_puts(1, "ATDT5", 13), 6);
  EXPECT_EQ(sim::sent(), "AT");
  ticks_wait(1);
  EXPECT_EQ(sim::sent(), "AT");
  ticks_wait(5);
  EXPECT_EQ(sim::sent(), "ATDT5\r");
}

// Kit calls that find nothing, until `ticks` ticks have passed.
void idle_for(uint32_t ticks) {
  const uint32_t until = sim::now() + ticks;
  while (sim::now() < until) ASSERT_EQ(port_getc(1), kPortNoByte);
}

// No path leaves a queued byte waiting past the tick it could leave in:
// the program's own calls send it, whatever it does next.
TEST(SimKit, NoQueuedByteWaitsLongerThanATick) {
  struct Case {
    const char* what;
    void (*after)();  // what the program does after its last port_putc
  };
  const Case cases[] = {
      {"a long wait for an answer", [] { port_getc_wait(1, 180); }},
      {"a pause", [] { ticks_wait(90); }},
      {"a sleep of seconds", [] { sleep_seconds(5); }},
      {"kit calls that find nothing", [] { idle_for(40); }},
      {"a wait for the transmitter",
       [] {
         while (port_query(1, kQueryTxEmpty) == 0) {}
       }},
      {"a hang-up", [] { port_set_dtr(1, 0); }},
      {"the port's close", [] { port_close(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    ASSERT_EQ(open_port(), 0);
    bool dtr_at_last_byte = false;
    sim::set_peer([&](const sim::PeerEvent& e) {
      if (e.kind == sim::PeerEvent::byte) dtr_at_last_byte = sim::dtr();
    });
    sim::peer_rest(UINT32_MAX);
    ticks_wait(3);
    const uint32_t queued_at = sim::now();
    for (const char c2 : std::string("+++ATH0\r")) ASSERT_EQ(port_putc(1, c2), 0);
    c.after();
    ASSERT_EQ(sim::sent(), "+++ATH0\r");
    for (const uint32_t t : sim::sent_ticks()) EXPECT_EQ(t, queued_at);
    EXPECT_TRUE(dtr_at_last_byte);  // before the line is dropped
  }
}

// Bytes a hold kept back leave in the tick the hold ends, on a line that
// says nothing when it does (no wake-up: the sleep ends with its tick).
TEST(SimKit, AHeldLineReleasedSendsInTheTickItEnds) {
  for (const bool cts : {true, false}) {
    SCOPED_TRACE(cts ? "CTS" : "XOFF");
    sim::reset();
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(port_set_flow(1, 30, 70, 1, 1), 0);
    sim::at(0, cts ? sim::cts(false) : sim::xoff(true));
    sim::at(7, cts ? sim::cts(true) : sim::xoff(false));
    ticks_wait(1);
    EXPECT_EQ(port_puts(1, "ATH0", 13), 5);
    EXPECT_EQ(port_getc_wait(1, 30), kPortNoByte);
    ASSERT_EQ(sim::sent(), "ATH0\r");
    for (const uint32_t t : sim::sent_ticks()) EXPECT_EQ(t, 7u);
  }
}

// The model alone decides when the line is read (the simulated line, like a
// real one, only gives what it holds when asked): not at every kit call,
// but at once when a sleep's poll says input waits, so a polling program
// sees a byte within one run of fruitless calls and in the same tick.
TEST(SimKit, TheLineIsReadWhenTheModelAsks) {
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  sim::peer_rest(UINT32_MAX);
  sim::far_send("w");
  EXPECT_EQ(port_getc_wait(1, 1), 'w');  // the first pump after the open reads
  ticks_wait(2);                         // a wait, after which no call has been fruitless yet
  const uint32_t tick = sim::now();
  sim::far_send("x");
  int calls = 1;
  int16_t v = port_getc(1);
  EXPECT_EQ(v, kPortNoByte);  // not read at the next call
  while (v == kPortNoByte && calls < 1000) {
    v = port_getc(1);
    ++calls;
  }
  EXPECT_EQ(v, 'x');
  EXPECT_LE(calls, kKitIdleCalls + 2);
  EXPECT_EQ(sim::now(), tick);
}

// The clock may start anywhere: timed actions, keys, rules and the tick
// limit count as differences from now, so a run across the 32-bit wrap meets
// each at its tick and in order, and lasts as long as one from tick 0.
TEST(SimKit, EverythingTimedFallsDueAcrossTheTickWrap) {
  constexpr uint32_t kBase = UINT32_MAX - 20;  // the wrap is 21 ticks on
  sim::reset();
  sim::set_clock(kBase);
  ASSERT_EQ(open_port(), 0);
  sim::at(kBase + 30, sim::send("c"));  // after the wrap, scheduled first
  sim::at(kBase + 10, sim::send("a"));
  sim::at(kBase + 25, sim::send("b"));
  sim::at(kBase - 3, sim::send("p"));  // already past: due at once
  sim::key_at(kBase + 28, 'k');
  sim::rule("ATZ\r", "OK\r\n", 12);  // due after the wrap
  sim::rule("", "RING\r\n", 9);      // counted from the reply
  std::string got;
  std::vector<uint32_t> at;
  uint32_t key_tick = 0;
  while (sim::now() - kBase < 40) {
    if (sim::now() - kBase == 12 && sim::sent().empty()) port_puts(1, "ATZ", 13);
    if (kbd_hit() == 1 && kbd_read() == 'k') key_tick = sim::now() - kBase;
    if (const int16_t v = port_getc_wait(1, 1); v >= 0) {
      got.push_back(static_cast<char>(v));
      at.push_back(sim::now() - kBase);
    }
  }
  EXPECT_EQ(got, "paOK\r\nbcRING\r\n");
  const std::vector<uint32_t> want = {0, 10, 24, 24, 24, 24, 25, 30, 33, 33, 33, 33, 33, 33};
  EXPECT_EQ(at, want);
  EXPECT_EQ(key_tick, 28u);
  // Two million ticks more, well within the default limit from the start.
  for (int i = 0; i < 4; ++i) sleep_seconds(30'000);
  EXPECT_EQ(sim::now() - kBase, 40u + 4 * 546'195);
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

// Runs taken with port_read, as strings; a fault or "none" ends the list.
std::vector<std::string> read_runs(int16_t most, int16_t stop) {
  std::vector<std::string> runs;
  for (int i = 0; i < 1000; ++i) {
    uint8_t got[256];
    const int16_t n = port_read(1, got, most, stop);
    if (n == kPortNoByte) {
      runs.push_back("none");
      break;
    }
    if (n < 0) {
      runs.push_back("fault " + std::to_string(n));
      continue;
    }
    runs.emplace_back(reinterpret_cast<const char*>(got), static_cast<std::size_t>(n));
  }
  return runs;
}

TEST(PortRuns, ReadEndsAfterTheStopByteBeforeAFaultAndAtItsLength) {
  using Runs = std::vector<std::string>;
  const struct {
    const char* name;
    int16_t most;
    int16_t stop;
    Runs want;
  } cases[] = {
      {"lines end after the CR", 64, 13, {"one\r", "\ntwo\x8d", "\nab", "fault -3", "cd", "none"}},
      {"no stop byte", 64, -1, {"one\r\ntwo\x8d\nab", "fault -3", "cd", "none"}},
      {"short runs", 4, 13, {"one\r", "\ntwo", "\x8d", "\nab", "fault -3", "cd", "none"}},
      {"single bytes",
       1,
       -1,
       {"o", "n", "e", "\r", "\n", "t", "w", "o", "\x8d", "\n", "a", "b", "fault -3", "c", "d",
        "none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    ASSERT_EQ(open_port(), 0);
    sim::at(1, sim::send("one\r\ntwo\x8d\nab"));
    sim::at(1, sim::rx_fault(-3));
    sim::at(1, sim::send("cd"));
    ticks_wait(2);
    EXPECT_EQ(read_runs(c.most, c.stop), c.want);
  }
}

TEST(PortRuns, ReadRefusesBadArgumentsAndAClosedPort) {
  sim::reset();
  uint8_t got[8];
  EXPECT_EQ(port_read(1, got, 8, -1), kPortNotOpen);
  EXPECT_EQ(port_read(40, got, 8, -1), kPortBadNumber);
  ASSERT_EQ(open_port(), 0);
  EXPECT_EQ(port_read(1, got, 0, -1), kPortBadArgument);
  EXPECT_EQ(port_read(1, got, 8, 128), kPortBadArgument);
  EXPECT_EQ(port_read(1, got, 8, -2), kPortBadArgument);
  EXPECT_EQ(port_read(1, nullptr, 8, -1), kPortBadArgument);
  EXPECT_EQ(port_read(1, got, 8, -1), kPortNoByte);
}

TEST(PortRuns, ReadAcrossTheEndOfTheRingKeepsTheOrder) {
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  // Move the ring's start near its end, then send a run that wraps.
  const std::string filler(kRxRingSize - 10, 'f');
  sim::at(1, sim::send(filler));
  ticks_wait(2);
  std::string taken;
  uint8_t got[256];
  for (int16_t n; (n = port_read(1, got, 256, -1)) > 0;)
    taken.append(reinterpret_cast<char*>(got), static_cast<std::size_t>(n));
  ASSERT_EQ(taken, filler);
  sim::at(sim::now() + 1, sim::send("0123456789abcdefghij\rrest"));
  ticks_wait(2);
  EXPECT_EQ(read_runs(200, 13),
            (std::vector<std::string>{"0123456789abcdefghij\r", "rest", "none"}));
}

// The runs port_read gives for `text` as the ring holds it: each up to
// `most` bytes, ending after the first byte whose low seven bits are `stop`.
std::vector<std::string> runs_of(const std::string& text, std::size_t most, int stop) {
  std::vector<std::string> runs;
  std::string run;
  for (const char c : text) {
    run += c;
    if ((c & 0x7F) == stop || run.size() == most) runs.push_back(std::exchange(run, {}));
  }
  if (!run.empty()) runs.push_back(run);
  runs.push_back("none");
  return runs;
}

TEST(PortRuns, EachRunEndsAtItsStopByteWhereverItFallsAndWhereverTheRingEnds) {
  // Runs are searched eight bytes at a time: a stop byte (bit 7 clear or
  // set) at every place of a run, with the ring's end at several places,
  // must still end its run just after it.
  std::string text;
  for (std::size_t length = 1; length <= 40; ++length)
    text += std::string(length - 1, static_cast<char>('a' + length % 26)) +
            (length % 2 != 0 ? "\r" : "\x8d");
  text += "tail without a stop";
  for (const std::size_t before_end : {40u, 43u, 48u, 53u, 900u}) {
    for (const int16_t most : std::initializer_list<int16_t>{5, 8, 9, 200}) {
      SCOPED_TRACE(testing::Message() << "ring end " << before_end << " bytes on, most " << most);
      sim::reset();
      ASSERT_EQ(open_port(), 0);
      // A filler taken but for its last run ("f\r") leaves the ring's free
      // room running to its end and on from its front.
      const std::size_t filler = kRxRingSize - before_end;
      sim::at(1, sim::send(std::string(filler - 1, 'f') + "\r"));
      ticks_wait(2);
      uint8_t got[256];
      for (std::size_t left = filler - 2; left > 0;) {
        const int16_t n =
            port_read(1, got, static_cast<int16_t>(std::min<std::size_t>(left, 256)), -1);
        ASSERT_GT(n, 0);
        left -= static_cast<std::size_t>(n);
      }
      sim::at(sim::now() + 1, sim::send(text));
      ticks_wait(2);
      std::vector<std::string> want = runs_of(text, static_cast<std::size_t>(most), 13);
      want.insert(want.begin(), "f\r");
      EXPECT_EQ(read_runs(most, 13), want);
    }
  }
}

// What a wait for a run takes, with the tick each run came at: "none" when
// the wait ran out, "fault n" for a receive fault.
struct TimedRun {
  std::string run;
  uint32_t tick;
  bool operator==(const TimedRun&) const = default;
};

// Ticks count from `base`.
std::vector<TimedRun> wait_runs(int16_t most, int16_t stop, int16_t ticks, bool single_bytes,
                                uint32_t base) {
  std::vector<TimedRun> runs;
  for (int i = 0; i < 100; ++i) {
    uint8_t got[256];
    int16_t n;
    if (single_bytes) {  // the same wait, a byte at a time
      n = port_getc_wait(1, ticks);
      if (n >= 0) got[0] = static_cast<uint8_t>(n);
      if (n >= 0) n = 1;
    } else {
      n = port_read_wait(1, got, most, stop, ticks);
    }
    if (n == kPortNoByte) {
      runs.push_back({"none", sim::now() - base});
      break;
    }
    if (n < 0) {
      runs.push_back({"fault " + std::to_string(n), sim::now() - base});
      continue;
    }
    runs.push_back({std::string(reinterpret_cast<const char*>(got), static_cast<std::size_t>(n)),
                    sim::now() - base});
  }
  return runs;
}

// The data taken at each tick, joined (faults and "none" kept apart): the
// same for runs and for single bytes when the runs come tick for tick.
std::vector<TimedRun> by_tick(const std::vector<TimedRun>& runs) {
  std::vector<TimedRun> joined;
  bool open = false;
  for (const TimedRun& r : runs) {
    const bool data = r.run != "none" && r.run.rfind("fault", 0) != 0;
    if (data && open && joined.back().tick == r.tick) {
      joined.back().run += r.run;
    } else {
      joined.push_back(r);
    }
    open = data;
  }
  return joined;
}

TEST(PortRuns, ReadWaitTakesWhatWaitsWhenTheFirstByteComesTickForTick) {
  const std::string filler(kRxRingSize - 6, 'f');
  const struct {
    const char* name;
    std::vector<std::pair<uint32_t, sim::Action>> script;
    bool wrap;  // the ring's start is moved near its end, and a text sent, first
    int16_t ticks;
    std::vector<TimedRun> want;
  } cases[] = {
      {"an empty ring waits its ticks", {}, false, 5, {{"none", 5}}},
      {"no ticks is one look", {{1, sim::send("late")}}, false, 0, {{"none", 0}}},
      {"a run ends after its CR, with bit 7 or not",
       {{3, sim::send("abc\rde\x8d"
                      "f")}},
       false,
       5,
       {{"abc\r", 3}, {"de\x8d", 3}, {"f", 3}, {"none", 8}}},
      {"each wait takes what came by its tick",
       {{2, sim::send("one")}, {4, sim::send("two\r")}},
       false,
       10,
       {{"one", 2}, {"two\r", 4}, {"none", 14}}},
      {"a fault ends the run before it and is taken alone",
       {{2, sim::send("ab")}, {2, sim::rx_fault(-3)}, {2, sim::send("cd")}},
       false,
       3,
       {{"ab", 2}, {"fault -3", 2}, {"cd", 2}, {"none", 5}}},
      {"across the end of the ring (\"0123456789\\rrest\" behind four bytes)",
       {},
       true,
       3,
       {{"ffff0123456789\r", 0}, {"rest", 0}, {"none", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TimedRun> by_runs, by_bytes;
    for (const bool single : {false, true}) {
      sim::reset();
      ASSERT_EQ(open_port(), 0);
      if (c.wrap) {
        sim::at(0, sim::send(filler));
        ticks_wait(1);
        // All but four: the ring is not empty, so what comes next is
        // stored after them and wraps.
        uint8_t got[256];
        std::size_t taken = 0;
        for (int16_t n = 1; n > 0 && taken < filler.size() - 4;
             taken += static_cast<std::size_t>(n)) {
          const std::size_t most = std::min<std::size_t>(256, filler.size() - 4 - taken);
          n = port_read(1, got, static_cast<int16_t>(most), -1);
        }
        ASSERT_EQ(taken, filler.size() - 4);
        sim::at(sim::now() + 1, sim::send("0123456789\rrest"));
        ticks_wait(2);
        // Calls enough for the line to be looked at with the four waiting.
        for (int i = 0; i < 200; ++i) port_query(1, kQueryRxEmpty);
        ASSERT_EQ(sim::rx_waiting(), 4u + 15u);
      }
      const uint32_t base = sim::now();
      for (const auto& [tick, action] : c.script) sim::at(base + tick, action);
      (single ? by_bytes : by_runs) = wait_runs(200, 13, c.ticks, single, base);
    }
    EXPECT_EQ(by_runs, c.want);
    // Tick for tick what port_getc_wait takes, byte by byte.
    EXPECT_EQ(by_tick(by_runs), by_tick(by_bytes));
  }
}

TEST(PortRuns, ReadWaitRefusesBadArgumentsAndAClosedPort) {
  sim::reset();
  uint8_t got[8];
  EXPECT_EQ(port_read_wait(1, got, 8, -1, 1), kPortNotOpen);
  EXPECT_EQ(port_read_wait(40, got, 8, -1, 1), kPortBadNumber);
  ASSERT_EQ(open_port(), 0);
  EXPECT_EQ(port_read_wait(1, got, 0, -1, 1), kPortBadArgument);
  EXPECT_EQ(port_read_wait(1, got, 8, 128, 1), kPortBadArgument);
  EXPECT_EQ(port_read_wait(1, nullptr, 8, -1, 1), kPortBadArgument);
  EXPECT_EQ(sim::now(), 0u);  // refused before any wait
}

TEST(PortRuns, WriteQueuesAsPutcWouldAndStopsAtAFullRing) {
  const std::string text = "ATDT5551234\r";
  std::vector<uint32_t> putc_ticks;
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "port_write" : "port_putc");
    sim::reset();
    sim::set_tx_rate(3);
    ASSERT_EQ(open_port(), 0);
    if (bulk) {
      EXPECT_EQ(port_write(1, reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<int16_t>(text.size())),
                static_cast<int16_t>(text.size()));
    } else {
      for (const char c : text) ASSERT_EQ(port_putc(1, c), 0);
    }
    ticks_wait(10);
    EXPECT_EQ(sim::sent(), text);
    if (bulk) {
      EXPECT_EQ(sim::sent_ticks(), putc_ticks);
    } else {
      putc_ticks = sim::sent_ticks();
    }
  }
  // A held transmitter: the ring fills, the rest is refused.
  sim::reset();
  ASSERT_EQ(open_port(), 0);
  sim::at(0, sim::hold_tx(true));
  const std::vector<uint8_t> block(1500, 'x');
  EXPECT_EQ(port_write(1, block.data(), 1500), 1500);
  EXPECT_EQ(port_write(1, block.data(), 1500), kTxRingSize - 1500);
  EXPECT_EQ(port_write(1, block.data(), 1), kPortTxFull);
  EXPECT_EQ(port_write(1, block.data(), 0), 0);
  EXPECT_EQ(port_write(1, nullptr, 1), kPortBadArgument);
  EXPECT_EQ(port_write(1, block.data(), -1), kPortBadArgument);
}

}  // namespace
