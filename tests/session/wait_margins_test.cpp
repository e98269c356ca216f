// SPDX-License-Identifier: MIT
// How close each wait came to giving up: the passes a wait used in its trace
// entry, the tightest waits at the trace's end, and a line on standard
// error after an "OK," session for a wait past three quarters of its
// allowance; the screen, script.res and the line stay as they are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kits/sim/sim_kit.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::ScratchDir;
using testsupport::write_file;

constexpr uint32_t kPassTicks = 40;

using Outcome = testsupport::SessionOutcome;

// A session whose "To:" prompt arrives `passes` passes and a half after the
// modem's OK, so that the wait for it is answered in pass `passes` + 1.
Outcome run(uint32_t passes, bool traced, const char* script = "c ATZ OK\na To: Bob\ne  \n") {
  sim::reset();
  ScratchDir dir;
  write_file("script.bed", script);
  sim::rule("ATZ\r", "\r\nOK\r\n", 2);
  sim::rule("", "To: ", passes * kPassTicks + kPassTicks / 2);
  return testsupport::run_session_outcome(testsupport::front_end_args(),
                                          traced ? dir.path() + ".trace" : "");
}

// The passes the trace says the "To:" wait used, or -1.
int traced_passes(const std::string& trace) {
  const std::string entry = " wait \"To:\" answered after ";
  const std::size_t at = trace.find(entry);
  if (at == std::string::npos) return -1;
  const std::string rest = trace.substr(at + entry.size());
  if (rest.find(" of 30 passes (") == std::string::npos) return -1;
  return std::atoi(rest.c_str());
}

TEST(WaitMargins, PassesTracedAndALineOnStderrPastThreeQuarters) {
  struct Case {
    uint32_t quiet;  // whole passes before the prompt
    bool warned;
  };
  for (const Case& c : {Case{2, false}, Case{21, false}, Case{28, true}}) {
    SCOPED_TRACE(c.quiet);
    const Outcome plain = run(c.quiet, false);
    const Outcome traced = run(c.quiet, true);
    ASSERT_EQ(plain.exit_code, 0);
    ASSERT_TRUE(plain.result.ends_with("put \"OK,\" into feedback\r\n")) << plain.result;
    EXPECT_EQ(traced.screen, plain.screen);
    EXPECT_EQ(traced.result, plain.result);
    EXPECT_EQ(traced.sent, plain.sent);
    EXPECT_EQ(traced.err, plain.err);

    const int used = traced_passes(traced.trace);
    EXPECT_LE(std::abs(used - static_cast<int>(c.quiet + 1)), 1) << traced.trace;
    const std::string line = "sessionrun: script line 2 \"a To: *\": answered after " +
                             std::to_string(used) +
                             " of 30 passes; a slower service will time it out\n";
    EXPECT_EQ(plain.err, c.warned ? line : "");
    EXPECT_EQ(used * 4 > 30 * 3, c.warned) << "warned exactly past three quarters";
    // The trace ends with the tightest waits, the prompt's first.
    const std::size_t summary = traced.trace.find(" margins 2 waits answered; the tightest 2:\n");
    ASSERT_NE(summary, std::string::npos) << traced.trace;
    const std::string tail = traced.trace.substr(summary);
    const std::size_t first = tail.find(" margin script line 2 \"a To: *\": wait \"To:\", " +
                                        std::to_string(used) + " of 30 passes\n");
    const std::size_t second =
        tail.find(" margin script line 1 \"c ATZ OK\": wait \"OK\", 1 of 25");
    EXPECT_NE(first, std::string::npos) << tail;
    EXPECT_NE(second, std::string::npos) << tail;
    EXPECT_LT(first, second) << "the tightest first";
  }
  // A session that does not end "OK," has its own report, and no margins.
  const Outcome aborted = run(28, false, "c ATZ OK\na To: Bob\n");
  ASSERT_TRUE(aborted.result.ends_with("put \"aborted,\" into feedback\r\n")) << aborted.result;
  EXPECT_EQ(aborted.err.find("a slower service"), std::string::npos) << aborted.err;
  EXPECT_NE(aborted.err.find("no e line"), std::string::npos) << aborted.err;
}

}  // namespace
