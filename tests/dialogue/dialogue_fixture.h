// SPDX-License-Identifier: MIT
// A session on the simulated kit ready for one dialogue operation: port 1
// open, Session.TMP and script.res open in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "kits/serial/serial_kit.h"
#include "kits/sim/sim_kit.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/session/session_state.h"
#include "tests/support/session_fixture.h"

// A writable copy of a text, as the watchers get their lines.
struct WritableText {
  std::array<char, 256> bytes{};
  explicit WritableText(const std::string& s) {
    std::strncpy(bytes.data(), s.c_str(), bytes.size() - 1);
  }
  char* get() { return bytes.data(); }
};

// A fresh simulated line and session: port 1 open, the session running.
inline void open_session_line() {
  sim::reset();
  session = SessionState{};
  reset_session_flags();
  session.port = 1;
  session.running = 1;
  ASSERT_EQ(port_open(1, 3, kRxRingSize, kTxRingSize, 2400, 0, 1, 8, 1, 1), 0);
}

class DialogueTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { finish(); }

  // A fresh line and session; may be called again for each case of a table.
  void start() {
    finish();
    open_session_line();
    if (HasFatalFailure()) return;
    ASSERT_EQ(open_session_log(), 0);
    session.result_file = std::fopen("script.res", "wb");
    ASSERT_NE(session.result_file, nullptr);
  }
  void finish() {
    close_capture();
    for (std::FILE** f : {&session.session_log, &session.result_file, &session.upload_file}) {
      if (*f != nullptr) std::fclose(*f);
      *f = nullptr;
    }
  }
  std::string file(const char* name) {
    for (std::FILE* f : {session.session_log, session.result_file, session.capture_file})
      if (f != nullptr) std::fflush(f);
    return testsupport::read_file(name);
  }

  testsupport::ScratchDir dir;
};
