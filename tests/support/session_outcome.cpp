// SPDX-License-Identifier: MIT
// Apart from session_fixture.cpp: the programs that run sessions on the
// Linux kits link the other helpers without the simulated kit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kits/serial/line_trace.h"
#include "kits/sim/sim_kit.h"
#include "tests/support/session_fixture.h"

namespace testsupport {

SessionOutcome run_session_outcome(std::vector<std::string> args, const std::string& trace_path) {
  if (!trace_path.empty()) args.insert(args.begin(), {"--trace", trace_path});
  SessionOutcome o;
  testing::internal::CaptureStderr();
  o.exit_code = run_sessionrun(args);
  o.err = testing::internal::GetCapturedStderr();
  line_trace_close();
  o.screen = sim::screen();
  o.result = read_file("script.res");
  o.sent = sim::sent();
  for (const sim::Event& ev : sim::events())
    o.events.push_back(std::to_string(ev.tick) + " " + ev.what);
  if (!trace_path.empty()) {
    o.trace = read_file(trace_path);
    unlink(trace_path.c_str());
  }
  return o;
}

}  // namespace testsupport
