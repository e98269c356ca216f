// SPDX-License-Identifier: MIT
// The receive engine on the simulated kit: passes, the three waits, capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kits/console/console_kit.h"
#include "kits/serial/serial_kit.h"
#include "kits/sim/sim_kit.h"
#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/session/line_bytes.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/session_stop.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::read_file;

// Gives each test an open simulated port and a running session, but no log: a test that checks
// Session.TMP calls open_log() first and reads it through log(). Tests with several rows call
// start() again, and those that reopen files in a loop call TearDown() by hand before it.
class ReceiveEngine : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // A fresh line and session: each row of a table starts with one.
  void start() {
    // The simulation is reset before the port is opened, so that the port belongs to the new run.
    // Assigning a fresh SessionState drops any file pointers without closing them, so open files
    // have to be closed beforehand.
    sim::reset();
    session = SessionState{};
    session.port = 1;
    session.running = 1;
    // A failed ASSERT leaves only start(), not the test that called it; for this reason the loops
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(port_open(1, 3, kRxRingSize, kTxRingSize, 2400, 0, 1, 8, 1, 1), 0);
  }
  // May run twice for one test, by hand and then by the framework. Setting the pointer to null
  // keeps the second run from closing the same file again, and the null check also covers tests
  // without a log.
  void TearDown() override {
    close_capture();
    if (session.session_log != nullptr) std::fclose(session.session_log);
    session.session_log = nullptr;
  }
  void open_log() { ASSERT_EQ(open_session_log(), 0); }
  std::string log() {
    // The log is still open for writing, so text may sit in the stdio buffer; without the flush
    // the file read back could be short.
    std::fflush(session.session_log);
    return read_file("Session.TMP");
  }

  // As a member, the directory is made before SetUp and goes after TearDown, so the files are
  // opened and closed while it exists.
  testsupport::ScratchDir dir;
  char line[kLineBufferSize] = {};
};

// The pass is cut after 201 stored characters and the cut counts as a line end: 250 give a line of
// 201 and one of 49, each logged with its own CR LF.
TEST_F(ReceiveEngine, LongLineIsCutAt201AndBothPartsReachTheLogAsLines) {
  open_log();
  const std::string text(250, 'x');
  sim::at(1, sim::send(text + "\r\n"));
  ASSERT_EQ(read_line(line, 12), 0);
  EXPECT_EQ(std::string(line), text.substr(0, 201));
  ASSERT_EQ(read_line(line, 12), 0);
  EXPECT_EQ(std::string(line), text.substr(201));
  EXPECT_EQ(log(), text.substr(0, 201) + "\r\n" + text.substr(201) + "\r\n");
}

TEST_F(ReceiveEngine, LfAloneNeverEndsALineButIsShown) {
  open_log();
  sim::at(1, sim::send("abc\ndef\r\n"));
  ASSERT_EQ(read_line(line, 12), 0);
  EXPECT_EQ(std::string(line), "abcdef");
  EXPECT_EQ(sim::screen(), "abc\ndef");  // the LF after the CR waits for the next pass
  EXPECT_EQ(log(), "abcdef\r\n");
}

TEST_F(ReceiveEngine, PromptWithColonIsTakenOnceThePassTimesOut) {
  open_log();
  // A colon alone does not end the wait, as more of the line may follow. When the 40-tick pass
  // runs out with nothing after it, the text is taken as a prompt: result 1, and no CR LF in the
  // log.
  sim::at(3, sim::send("Password:"));
  EXPECT_EQ(read_line(line, 12), 1);
  EXPECT_EQ(std::string(line), "Password:");
  EXPECT_EQ(session.prompt_state, 0);
  EXPECT_LE(sim::now(), 3u + 40u);
  EXPECT_EQ(log(), "Password:");
}

TEST_F(ReceiveEngine, ColonInsideACompleteLineGivesALine) {
  sim::at(3, sim::send("Date: today\r\n"));
  EXPECT_EQ(read_line(line, 12), 0);
  EXPECT_EQ(std::string(line), "Date: today");
  EXPECT_EQ(session.prompt_state, 0);
}

// Only a pass that brought characters can end in a prompt: NUL padding
// still arriving when the pass with "Name:" ends keeps that pass from being
// taken as one, and the quiet pass after it brings nothing, so the line
// goes on to its end.
TEST_F(ReceiveEngine, APassThatBroughtNothingIsNoPrompt) {
  sim::at(1, sim::send("Name:"));
  sim::set_peer([](const sim::PeerEvent& e) {
    if (e.kind == sim::PeerEvent::tick && e.now >= 38 && e.now <= 42)
      sim::far_send(std::string(5000, '\0'));
  });
  sim::at(100, sim::send(" Ann\r\n"));
  EXPECT_EQ(read_line(line, 12), 0);
  sim::set_peer(nullptr);
  EXPECT_EQ(std::string(line), "Name: Ann");
  EXPECT_EQ(session.prompt_state, 0);
}

// A ":" whose pass could not be taken as a prompt (bytes were still coming)
// marks the next line wait too, so its first quiet pass with characters is
// one; a text wait in between starts the marker afresh.
TEST_F(ReceiveEngine, APromptMarkerOutlivesAWaitThatRanOutButNotATextWait) {
  for (const bool text_wait_between : {false, true}) {
    SCOPED_TRACE(text_wait_between);
    ASSERT_NO_FATAL_FAILURE(start());
    sim::at(1, sim::send("Name:"));
    sim::set_peer([](const sim::PeerEvent& e) {
      if (e.kind == sim::PeerEvent::tick && e.now >= 38 && e.now <= 42)
        sim::far_send(std::string(5000, '\0'));
    });
    EXPECT_EQ(read_line(line, 1), 1);
    sim::set_peer(nullptr);
    EXPECT_EQ(std::string(line), "Name:");
    EXPECT_EQ(session.prompt_state, 1);
    if (text_wait_between) {
      sim::at(sim::now() + 5, sim::send("Ok"));
      EXPECT_EQ(wait_for_text("Ok", 2), 0);
    }
    const uint32_t t = sim::now();
    sim::at(t + 5, sim::send(" Ann"));
    sim::at(t + 100, sim::send("\r\n"));
    EXPECT_EQ(read_line(line, 5), text_wait_between ? 0 : 1);
    EXPECT_EQ(std::string(line), " Ann");
    EXPECT_EQ(session.prompt_state, 0);
  }
}

TEST_F(ReceiveEngine, LineOverSeveralPassesIsAssembledAndKeptTo255) {
  // Pauses longer than a pass split the line into chunks without line end.
  const std::string part(150, 'p');
  // The pieces are about 100 ticks apart and a pass lasts 40, so the line is put together from
  // several passes. Of its 300 characters 255 are kept and the rest is dropped, still with the
  // result of a complete line.
  sim::at(1, sim::send(part));
  sim::at(100, sim::send(part));
  sim::at(200, sim::send("\r\n"));
  ASSERT_EQ(read_line(line, 12), 0);
  EXPECT_EQ(std::strlen(line), 255u);
  EXPECT_EQ(std::string(line), std::string(255, 'p'));
}

TEST_F(ReceiveEngine, LineWaitGivesUpAfterItsCountWithThePartialLine) {
  sim::at(1, sim::send("no end"));
  EXPECT_EQ(read_line(line, 3), 1);
  EXPECT_EQ(std::string(line), "no end");
  // Three passes of 40 ticks make 120. The partial text is handed over even though the result says
  // that no line end came.
  EXPECT_GE(sim::now(), 120u);
  EXPECT_LE(sim::now(), 122u);
}

TEST_F(ReceiveEngine, MailPromptIsFoundAtTheFirstIdleMoment) {
  open_log();
  sim::at(5, sim::send("\r\nMAIL>"));
  EXPECT_EQ(wait_for_text("MAIL>", 30), 0);
  // The text arrives at tick 5 and must be found by tick 7, not when the pass times out at about
  // 40: the match is checked as soon as the line falls idle.
  EXPECT_LE(sim::now(), 7u);
  EXPECT_EQ(log(), "\r\nMAIL>");
}

TEST_F(ReceiveEngine, TextMatchContinuesIntoTheNextPass) {
  struct Case {
    const char* awaited;
    const char* first;
    const char* second;
    int16_t result;
  };
  // The progress of the match has to survive the end of a pass and fall back correctly. For
  // "ababc" in "abababc", the third "a" breaks the match after "abab", but "aba" still counts, so
  // the last "bc" completes it.
  const Case cases[] = {
      {"MAIL>", "xxMA", "IL>", 0},   // the second pass's idle check goes on from "MA"
      {"MAIL>", "xxMA", "xIL>", 1},  // a broken match is not found by its tail
      {"ababc", "abab", "abc", 0},   // the text overlapping its own start
      {"aab", "aa", "ab", 0},        // after a longer run of its first letter
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(start());
    sim::at(1, sim::send(c.first));
    // 59 ticks after the first piece, longer than one pass, so the two pieces cannot land in the
    // same pass.
    sim::at(60, sim::send(c.second));
    EXPECT_EQ(wait_for_text(c.awaited, 3), c.result) << c.first << "|" << c.second;
    if (c.result == 0) { EXPECT_LE(sim::now(), 62u) << c.first << "|" << c.second; }
  }
}

TEST_F(ReceiveEngine, TextWaitCountsOnlyPassesThatTimedOut) {
  // A line every 10 ticks for 600 ticks: far more than 3 passes of 40.
  for (uint32_t t = 10; t <= 600; t += 10) sim::at(t, sim::send("busy line\r\n"));
  sim::at(610, sim::send("Ok"));
  EXPECT_EQ(wait_for_text("Ok", 3), 0);
  EXPECT_GE(sim::now(), 610u);

  ASSERT_NO_FATAL_FAILURE(start());
  for (uint32_t t = 10; t <= 600; t += 10) sim::at(t, sim::send("busy line\r\n"));
  EXPECT_EQ(wait_for_text("Ok", 3), 1);
  // The last line comes at 600, and three silent passes of 40 ticks follow, which gives about 720.
  // The limits are 680 and 723: up to one pass less, or three ticks more for the passes to end.
  EXPECT_GT(sim::now(), 600u + 3 * 40 - 40);
  EXPECT_LE(sim::now(), 600u + 3 * 40 + 3);
}

TEST_F(ReceiveEngine, TextWaitOutlastsAServiceThatKeepsSendingLines) {
  // A line every 10 ticks for 12,000 ticks (11 minutes): longer than any
  // multiple of the count a give-up could have been made of.
  for (const int32_t count : {6, 25, 30}) {
    SCOPED_TRACE(count);
    ASSERT_NO_FATAL_FAILURE(start());
    // This sends 1,200 lines, which must stay below kLoopLines: past that bound the wait gives up,
    // and "Subject:" would not be reached.
    for (uint32_t t = 10; t <= 12000; t += 10) sim::at(t, sim::send("listing line\r\n"));
    sim::at(12005, sim::send("Subject:"));
    EXPECT_EQ(wait_for_text("Subject:", count), 0);
    EXPECT_GE(sim::now(), 12005u);
    EXPECT_EQ(session.running, 1);
  }
}

TEST_F(ReceiveEngine, TextWaitGivesUpOnAFloodOfLinesAfterTheLineBound) {
  open_log();
  // A line on each tick means that no pass times out, so the count of 3 is not used up and only
  // the bound on lines can end the wait. Giving up this way returns 1 but leaves the session
  // running.
  sim::set_peer([](const sim::PeerEvent& e) {
    if (e.kind == sim::PeerEvent::tick) sim::far_send("busy line\r\n");
  });
  EXPECT_EQ(wait_for_text("Ok", 3), 1);
  sim::set_peer(nullptr);
  EXPECT_EQ(session.running, 1);
  const std::string captured = log();
  std::size_t lines = 0;
  for (std::size_t at = captured.find("\r\n"); at != std::string::npos;
       at = captured.find("\r\n", at + 2))
    ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(kLoopLines));
}

// A service that echoes what is typed: the echo of the line just typed is
// the program's own, so no wait takes it for what it awaits, wherever it
// falls and however slowly it comes; it is still captured. A prompt that
// only begins like the typed line is found a quiet pass later; a later line
// that quotes it, and a service that does not echo, change nothing.
TEST_F(ReceiveEngine, TheEchoOfWhatWasTypedIsNoPrompt) {
  struct Case {
    const char* name;
    const char* typed;
    std::string before;  // waiting when the line was typed
    std::string echo;    // from tick 1, one byte a tick when slow
    bool slow;
    std::string service;  // at tick 60
    ReceiveMode mode;
    const char* awaited;  // text mode
    int16_t result;
    const char* line;      // line mode: the line read
    uint32_t least, most;  // when the wait ends
  };
  const Case cases[] = {
      {"text wait", "Subject: memo", "", "Subject: memo\r\n", false, "Subject: ", ReceiveMode::text,
       "Subject:", 0, "", 60, 62},
      {"behind a prompt", "Subject: memo", "MAIN>", "Subject: memo\r\n", false,
       "Subject: ", ReceiveMode::text, "Subject:", 0, "", 60, 62},
      {"slow echo", "Subject: memo", "", "Subject: memo\r\n", true, "Subject: ", ReceiveMode::text,
       "Subject:", 0, "", 60, 62},
      {"the service's text right behind", "To: bob", "", "To: bobOk\r\n", false,
       "To: ", ReceiveMode::text, "To:", 0, "", 60, 62},
      {"a later prompt beginning with it", "MAIL", "", "", false, "\r\nMAIL> ", ReceiveMode::text,
       "MAIL>", 0, "", 60, 62},
      {"a prompt like the typed line", "Subject: memo", "", "", false,
       "Subject: ", ReceiveMode::text, "Subject:", 0, "", 60 + 40, 60 + 3 * 40},
      {"no echo", "scan", "", "", false, "Ok\r\n", ReceiveMode::text, "Ok", 0, "", 60, 62},
      {"a later line quoting it", "demo", "", "\r\nSorry, no user demo\r\n", false, "",
       ReceiveMode::text, "demo", 0, "", 1, 3},
      {"line wait", "Name? First", "", "Name? First\r\n", false, "Name? please\r\n",
       ReceiveMode::line, "", 0, "Name? please", 60, 62},
      {"slow echo with a colon", "To: bob", "", "To: bob\r\n", true, "Cc: \r\n", ReceiveMode::line,
       "", 0, "Cc: ", 60, 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start());
    open_log();
    sim::far_send(c.before);
    note_typed(c.typed);
    for (std::size_t i = 0; i < c.echo.size(); ++i)
      sim::at(c.slow ? 1 + static_cast<uint32_t>(i) : 1, sim::send(c.echo.substr(i, 1)));
    sim::at(60, sim::send(c.service));
    if (c.mode == ReceiveMode::text) {
      EXPECT_EQ(wait_for_text(c.awaited, 6), c.result);
    } else {
      EXPECT_EQ(read_line(line, 12), c.result);
      EXPECT_EQ(std::string(line), c.line);
    }
    EXPECT_GE(sim::now(), c.least);
    EXPECT_LE(sim::now(), c.most);
    // Captured as received, the echo too.
    std::string all = c.before + c.echo + c.service;
    std::erase(all, '\n');
    std::string logged = log();
    std::erase(logged, '\n');
    EXPECT_EQ(logged.substr(0, all.size()), all);
    std::fclose(session.session_log);
    session.session_log = nullptr;
  }
}

TEST_F(ReceiveEngine, EmptyTextIsNeverFound) {
  sim::at(1, sim::send("anything\r\n"));
  EXPECT_EQ(wait_for_text("", 2), 1);
}

TEST_F(ReceiveEngine, CountZeroMakesOneTwentyTickPassInEveryMode) {
  for (ReceiveMode mode : {ReceiveMode::time, ReceiveMode::text, ReceiveMode::line}) {
    ASSERT_NO_FATAL_FAILURE(start());
    char text[kLineBufferSize] = "zz";
    sim::at(2, sim::send("zz"));  // found or not, a count of 0 only waits
    // The buffer is the awaited text in text mode and receives the line in line mode, so one call
    // serves all three. Although "zz" arrives at tick 2, the result is 1 after one pass of 20
    // ticks, not 40.
    EXPECT_EQ(receive_wait(0, text, mode), 1);
    EXPECT_GE(sim::now(), 20u);
    EXPECT_LE(sim::now(), 21u);
  }
}

TEST_F(ReceiveEngine, TimeWaitLastsItsPasses) {
  // The line end closes the first of the three passes at tick 3; the other two run their full 20
  // ticks, which gives 43.
  sim::at(3, sim::send("line\r\n"));  // a line end ends a pass early but it counts
  EXPECT_EQ(wait_time(3), 1);
  EXPECT_GE(sim::now(), 3u + 40u);
  EXPECT_LE(sim::now(), 3u + 40u + 2u);
}

TEST_F(ReceiveEngine, CharacterClassesOfAPassAndOfTheDrain) {
  open_log();
  // 0xC1 is "A" with bit 7 set; BEL, NUL, SUB, 0x0E and DEL test the classes.
  sim::at(1, sim::send(std::string("\xC1\a\0\x1A\x0E\t\x7F\x1B[1m", 12) + "\r\n"));
  ASSERT_EQ(read_line(line, 12), 0);
  EXPECT_EQ(std::string(line), "A\t\x7F\x1B[1m");
  EXPECT_EQ(sim::screen(), "A\x1A\t\x7F\x1B[1m");
  EXPECT_EQ(log(), "A\t\x7F\x1B[1m\r\n");

  ASSERT_NO_FATAL_FAILURE(start());
  // The drain has classes of its own: it shows BEL, which a pass drops, and drops DEL, which a
  // pass shows and stores. CR is left out and LF is shown.
  sim::far_send(std::string("\xC1\a\0\x1A\x7F\r\n~", 8));
  drain_to_screen();
  EXPECT_EQ(sim::screen(), "A\a\x1A\n~");
  EXPECT_EQ(sim::rx_waiting(), 0u);
}

TEST_F(ReceiveEngine, EveryByteAtEveryPlaceOfARunKeepsItsClass) {
  // Printable text is taken in stretches of eight: each other byte value,
  // at each place of a line (the end of a stretch and the last few bytes
  // included), must still be shown, stored or dropped as its class says.
  open_log();
  // Twenty-four letters are three full stretches of eight, so the 25 places for the extra byte
  // include each border between stretches and both ends.
  const std::string text = "abcdefghijklmnopqrstuvwx";
  std::string want_log, want_screen;
  for (int b = 0; b < 256; ++b) {
    // Bit 7 is removed before the class is decided, so 0x8D counts as CR and is skipped like 0x0D,
    // and the expected text holds the stripped value.
    const int c = b & 0x7F;
    if (c == '\r') continue;  // ends the line: tested above
    const bool stored = c == 8 || c == 9 || c == 11 || c == 12 || c >= 27;
    const bool shown = stored || c == '\n' || c == 26;
    std::string sent;
    for (std::size_t at = 0; at <= text.size(); ++at) {
      std::string with = text;
      with.insert(at, 1, static_cast<char>(b));
      // The lines end in CR alone, because an LF after it would be shown at the start of the next
      // pass and would have to be added to the expected screen.
      sent += with + "\r";
      std::string kept = text, seen = text;
      if (stored) kept.insert(at, 1, static_cast<char>(c));
      if (shown) seen.insert(at, 1, static_cast<char>(c));
      want_log += kept + "\r\n";
      want_screen += seen;
    }
    sim::far_send(sent);
    for (std::size_t i = 0; i <= text.size(); ++i)
      ASSERT_EQ(read_line(line, 12), 0) << "byte " << b;
  }
  EXPECT_EQ(log(), want_log);
  EXPECT_EQ(sim::screen(), want_screen);
}

TEST_F(ReceiveEngine, NothingIsShownWhileAFaxIsBeingRead) {
  open_log();
  // Any count other than 0 hides the text from the screen only; the log still gets all of it.
  session.fax_line = 3;
  sim::at(1, sim::send("fax text\r\n"));
  ASSERT_EQ(read_line(line, 12), 0);
  EXPECT_EQ(sim::screen(), "");
  EXPECT_EQ(log(), "fax text\r\n");
}

TEST_F(ReceiveEngine, AbortKeysBeforeAndDuringAPass) {
  struct Case {
    ReceiveMode mode;
    uint32_t key_tick;  // 0: waiting when the wait begins
    int16_t key;
    int16_t result;
  };
  // A key that is already waiting gives -1 before anything is read, so "abc" is not even logged.
  // At tick 10 "abc" is in: the pass is ended and logged, and a line wait hands it over with
  // result 0, although the session is aborted.
  const Case cases[] = {
      {ReceiveMode::time, 0, kEsc, -1}, {ReceiveMode::text, 0, '\'', -1},
      {ReceiveMode::line, 0, kEsc, -1}, {ReceiveMode::time, 10, kEsc, 1},
      {ReceiveMode::text, 10, '\'', 1}, {ReceiveMode::line, 10, kEsc, 0},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(start());
    open_log();
    sim::at(2, sim::send("abc"));
    sim::key_at(c.key_tick, c.key);
    char text[kLineBufferSize] = "Ok";
    EXPECT_EQ(receive_wait(30, text, c.mode), c.result) << int(c.mode) << " " << c.key_tick;
    EXPECT_EQ(session.abort, 1);
    EXPECT_EQ(session.running, 0);
    if (c.mode == ReceiveMode::line && c.key_tick != 0) { EXPECT_EQ(std::string(text), "abc"); }
    EXPECT_EQ(log(), c.key_tick == 0 ? "" : "abc");
    EXPECT_EQ(sim::sent(), "");
    // Closes this row's log, since start() for the next row overwrites the pointer to it.
    TearDown();
  }
}

TEST_F(ReceiveEngine, OtherKeysAreTypedThroughToTheService) {
  sim::key_at(3, 'h');
  sim::key_at(20, 0);  // Ctrl+@ is a key like any other
  sim::key_at(30, 'i');
  sim::key_at(31, 0x4800);  // Up: nothing for the line
  EXPECT_EQ(wait_time(3), 1);
  // Ctrl+@ is sent as a NUL byte, so the expected text needs its length. The Up key has no
  // character to send and is swallowed.
  EXPECT_EQ(sim::sent(), std::string("h\0i", 3));
  EXPECT_EQ(session.abort, 0);
}

TEST_F(ReceiveEngine, AFarEndThatNeverFallsSilentCannotHoldAWait) {
  struct Case {
    const char* what;
    std::string flood;  // sent on every tick, for ever
    ReceiveMode mode;
    int32_t count;
    uint32_t bound;  // ticks
  };
  const Case cases[] = {
      {"bytes a pass never stores", std::string(200, '\0').append(1, '\n'), ReceiveMode::time, 3,
       3 * 20 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(start());
    static std::string flood;
    flood = c.flood;
    sim::set_peer([](const sim::PeerEvent& e) {
      if (e.kind == sim::PeerEvent::tick) sim::far_send(flood);
    });
    char text[kLineBufferSize] = "Ok";
    EXPECT_EQ(receive_wait(c.count, text, c.mode), 1);
    EXPECT_LE(sim::now(), c.bound);
    EXPECT_EQ(session.running, 1);
    sim::set_peer(nullptr);
  }
}

TEST_F(ReceiveEngine, AStopRequestWhoseEscWasTakenElsewhereStillStops) {
  // The ESC that comes with a stop request is read away by the loop below, so the wait must learn
  // of the stop by other means. It returns -1 with the clock still at 10, without starting a pass.
  sim::at(5, sim::stop_request());
  sim::at(6, sim::key(0));
  ticks_wait(10);
  while (kbd_hit() != 0) kbd_read();  // as a transfer watching for its cancel key would
  EXPECT_EQ(wait_time(30), -1);
  EXPECT_EQ(session.abort, 1);
  EXPECT_EQ(sim::now(), 10u);
}

TEST_F(ReceiveEngine, StoppedSessionEndsEveryWaitAtOnce) {
  // Code that runs on after an abort may call any of the waits; each returns 1 without using a
  // tick.
  session.running = 0;
  EXPECT_EQ(wait_time(60), 1);
  EXPECT_EQ(wait_for_text("x", 60), 1);
  EXPECT_EQ(read_line(line, 60), 1);
  EXPECT_EQ(sim::now(), 0u);
}

TEST_F(ReceiveEngine, LostCarrierEndsLineWaitsOnlyWhileWatched) {
  sim::at(5, sim::carrier(false));
  session.watch_carrier = 0;
  EXPECT_EQ(read_line(line, 2), 1);
  EXPECT_EQ(session.abort, 0);
  session.watch_carrier = 1;
  // Only line waits look at the carrier.
  EXPECT_EQ(wait_time(2), 1);
  EXPECT_EQ(wait_for_text("Ok", 1), 1);
  EXPECT_EQ(session.abort, 0);
  EXPECT_EQ(read_line(line, 2), -1);
  EXPECT_EQ(session.abort, 1);
  EXPECT_EQ(session.running, 0);
}

TEST_F(ReceiveEngine, PortFaultEndsThePassLikeACut) {
  open_log();
  sim::at(1, sim::send("half"));
  // The fault closes the pass as if it were full, so "half" comes back as a complete line and gets
  // a CR LF in the log that was not sent. The wait after it works as usual.
  sim::at(2, sim::rx_fault(-4));
  sim::at(3, sim::send("rest\r\n"));
  ASSERT_EQ(read_line(line, 12), 0);
  EXPECT_EQ(std::string(line), "half");
  ASSERT_EQ(read_line(line, 12), 0);
  EXPECT_EQ(std::string(line), "rest");
  EXPECT_EQ(log(), "half\r\nrest\r\n");
}

TEST_F(ReceiveEngine, MegabyteWithoutLineEndLosesNothingFromTheLog) {
  open_log();
  std::string flood;
  std::string stored;
  for (int i = 0; i < (1 << 20); ++i) {
    // Every seventh byte is a NUL, which is dropped, and 0xE1 becomes "a" once bit 7 is gone, so
    // both filters work inside the long run.
    const char c = static_cast<char>(i % 7 == 0 ? 0 : (i % 5 == 0 ? 0xE1 : 'x'));
    flood.push_back(c);
    if (c != 0) stored.push_back(static_cast<char>(c & 0x7F));
  }
  sim::at(1, sim::send(flood));
  // Cut passes count in time mode: one per 201 characters, then silence.
  EXPECT_EQ(wait_time(static_cast<int32_t>(stored.size() / 201 + 2)), 1);
  std::string expected;
  for (std::size_t i = 0; i < stored.size(); i += 201) {
    expected += stored.substr(i, 201);
    // Only a full piece was cut and got a CR LF; the last one ended by timeout and has none.
    if (i + 201 <= stored.size()) expected += "\r\n";
  }
  EXPECT_EQ(log(), expected);
}

TEST_F(ReceiveEngine, CaptureFileGetsTheSameChunksUntilClosed) {
  open_log();
  ASSERT_EQ(open_capture("mail.tmp"), 0);
  sim::at(1, sim::send("one\r\ntwo"));
  EXPECT_EQ(wait_time(2), 1);
  close_capture();
  EXPECT_EQ(session.capture_file, nullptr);
  // The capture is closed by now, so "three" goes to the log alone. It follows "two" directly
  // there, as a pass that times out writes no line end.
  sim::at(sim::now() + 1, sim::send("three\r\n"));
  EXPECT_EQ(wait_time(1), 1);
  EXPECT_EQ(read_file("mail.tmp"), "one\r\ntwo");
  EXPECT_EQ(log(), "one\r\ntwothree\r\n");  // one line over two passes

  testsupport::write_file("forum.cap", "old content");
  ASSERT_EQ(open_capture("forum.cap"), 0);
  close_capture();
  EXPECT_EQ(read_file("forum.cap"), "");
  EXPECT_EQ(open_capture("no/such/dir/file"), 1);
  EXPECT_EQ(session.capture_file, nullptr);
}

// A far end with local echo: every byte the session sends comes back (a CR
// as CR LF, or not at all), and a line it answers gets its reply after the
// echo, two ticks later.
struct EchoingHost {
  std::vector<std::pair<std::string, std::string>> replies;  // line, reply
  bool echo_cr = true;
  std::string line;
  void operator()(const sim::PeerEvent& e) {
    if (e.kind != sim::PeerEvent::byte) return;
    if (e.value != '\r') {
      sim::far_send(std::string(1, static_cast<char>(e.value)));
    } else if (echo_cr) {
      sim::far_send("\r\n");
    }
    if (e.value != '\r') {
      line += static_cast<char>(e.value);
      return;
    }
    for (const auto& [typed, reply] : replies) {
      if (typed == line) sim::at(e.now + 2, sim::send(reply));
    }
    line.clear();
  }
};

// Whole sessions on an echoing line: the far end's echo of a secret the
// session typed reaches Session.TMP and the open capture file as "*", one
// for each byte; everything else received, a later text that names the
// secret included, is kept as it came, and the person still sees the echo.
TEST(CapturedEchoes, AnEchoedSecretIsMaskedInTheFilesAndNothingElseIs) {
  struct Row {
    const char* name;
    const char* script;
    std::vector<std::pair<std::string, std::string>> replies;
    bool echo_cr;
    int tx_rate;                // bytes a tick; 0: an answer leaves whole
    std::vector<int16_t> keys;  // typed from tick 3000 on
    bool traced;
    std::string log, capture;  // Session.TMP, forum.cap ("" when none)
    const char* shown;         // on the screen
  };
  const std::vector<std::pair<std::string, std::string>> login = {
      {"login", "Password: "}, {"garden", "Tip: garden is a weak password\r\nCommand: "}};
  const std::vector<Row> rows = {
      {"an a line's answer echoed whole",
       "s login\na Password: garden\na Command: scan\ne  \n",
       login,
       true,
       0,
       {},
       false,
       "login\r\nPassword: ******\r\nTip: garden is a weak password\r\nCommand: ",
       "",
       "Password: garden\n"},
      {"an a line's answer echoed key by key, traced",
       "s login\na Password: garden\na Command: scan\ne  \n",
       login,
       true,
       1,
       {},
       true,
       "login\r\nPassword: ******\r\nTip: garden is a weak password\r\nCommand: ",
       "",
       "Password: garden\n"},
      {"a name answered and echoed stays",
       "s hello\na Name: jdoe\na Command: scan\ne  \n",
       {{"hello", "Name: "}, {"jdoe", "Command: "}},
       true,
       0,
       {},
       false,
       "hello\r\nName: jdoe\r\nCommand: ",
       "",
       "Name: jdoe\n"},
      {"secrets typed in an r line",
       "l ATDT5551234\nl  \ns password\nr  \n",
       {{"ATDT5551234", "CONNECT 2400\r\nWelcome to MCI Mail!\r\nCommand: "},
        {"password", "Old password: "},
        {"garden", "New password: "},
        {"k9Rv2y", "password changed for garden\r\nCommand: "}},
       true,
       0,
       {'g', 'a', 'r', 'd', 'e', 'n', '\r', 'k', '9', 'R', 'v', '2', 'y', '\r', 'o', 'k', '\r'},
       false,
       "ATDT5551234\r\nCONNECT 2400\r\nWelcome to MCI Mail!\r\nCommand: password\r\n"
       "Old password: ******\r\nNew password: ******\r\n"
       "password changed for garden\r\nCommand: ok\r\n",
       "",
       "New password: k9Rv2y\n"},
      {"a shorter secret echoed later on a line of text",
       "s login\na Password: garden\na PIN: 42\na Command: scan\ne  \n",
       {{"login", "Password: "}, {"garden", "\r\nPIN: "}, {"42", " accepted\r\nCommand: "}},
       false,
       0,
       {},
       false,
       "loginPassword: ******\r\nPIN: ** accepted\r\nCommand: ",
       "",
       "PIN: 42 accepted\n"},
      {"an echo while a forum capture is open",
       "f x forum.cap 0\ns login\na Password: garden\na Command: scan\nt  \ne  \n",
       login,
       true,
       0,
       {},
       false,
       "login\r\nPassword: ******\r\nTip: garden is a weak password\r\nCommand: ",
       "login\r\nPassword: ******\r\nTip: garden is a weak password\r\nCommand: ",
       "Password: garden\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::ScratchDir dir;
    sim::reset();
    sim::set_peer(EchoingHost{row.replies, row.echo_cr, {}});
    sim::set_tx_rate(row.tx_rate);
    for (std::size_t i = 0; i < row.keys.size(); ++i) {
      sim::key_at(3000 + 20 * static_cast<uint32_t>(i), row.keys[i]);
    }
    if (!row.keys.empty()) sim::key_at(5000, kEsc);
    testsupport::write_file("script.bed", row.script);
    const testsupport::SessionOutcome out = testsupport::run_session_outcome(
        testsupport::front_end_args(1), row.traced ? "trace.txt" : "");
    EXPECT_EQ(read_file("Session.TMP"), row.log) << out.err;
    if (!row.capture.empty()) { EXPECT_EQ(read_file("forum.cap"), row.capture); }
    // The screen is no file: the person sees their own typing.
    EXPECT_NE(out.screen.find(row.shown), std::string::npos) << out.screen;
  }
}

TEST_F(ReceiveEngine, FailedCaptureWriteStopsTheSession) {
  for (const char* full : {"Session.TMP", "mail.tmp"}) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Writing to /dev/full fails for lack of space, and the link puts it behind the name that the
    // engine opens. The two rows make first the log and then the capture fail, and both must stop
    // the session in the same way.
    ASSERT_EQ(symlink("/dev/full", full), 0);
    open_log();
    ASSERT_EQ(open_capture("mail.tmp"), 0);
    sim::at(1, sim::send("hello\r\nmore\r\n"));
    // The line was complete when the write failed, so it is still handed over with 0; the stop
    // shows in running and abort.
    EXPECT_EQ(read_line(line, 12), 0) << full;
    EXPECT_EQ(session.running, 0);
    EXPECT_EQ(session.abort, 1);
    EXPECT_EQ(sim::screen(), "hello\a\a\a\nFile WRITE Problem!  Aborting Session!\n");
    EXPECT_EQ(sim::sent(), "\x03");
    EXPECT_EQ(read_line(line, 12), 1);  // every later wait ends at once
    TearDown();
    // Both names must go before the next row: one is the link, the other an ordinary file, and
    // symlink() fails if its name already exists.
    unlink("Session.TMP");
    unlink("mail.tmp");
  }
  EXPECT_EQ(session.session_log, nullptr);
}

// The pass that brought the awaited text could not be captured: the session
// has stopped, and the wait says so rather than that the text came.
TEST_F(ReceiveEngine, ATextWhosePassCouldNotBeCapturedIsNotFound) {
  struct Case {
    const char* awaited;
    const char* received;
  };
  const Case cases[] = {
      {"MAIL>", "\r\nMAIL>"},  // found at the pass's idle moment
      {"Ok", "Ok then\r\n"},   // found in the line the pass ended with
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(symlink("/dev/full", "Session.TMP"), 0);
    open_log();
    sim::at(1, sim::send(c.received));
    EXPECT_EQ(wait_for_text(c.awaited, 3), 1);
    EXPECT_EQ(session.running, 0);
    TearDown();
    unlink("Session.TMP");
  }
}

TEST_F(ReceiveEngine, DeadlinesExpireAcrossTheTickWrap) {
  sim::set_clock(UINT32_MAX - 5);
  EXPECT_EQ(wait_time(1), 1);
  EXPECT_GE(sim::now(), 14u);
  EXPECT_LE(sim::now(), 16u);
}

// Both texts are upper-cased in place when the pattern is a writable buffer, so a caller that
// still needs the original spelling must keep a copy.
TEST(ContainsNocase, BufferPatternAndLiteralPattern) {
  char text[] = "Your Inbox HAS 3 messages";
  char pattern[] = "ur INBOX has";
  EXPECT_EQ(contains_nocase(text, pattern), 1);
  EXPECT_STREQ(text, "YOUR INBOX HAS 3 MESSAGES");
  EXPECT_STREQ(pattern, "UR INBOX HAS");

  char line[] = "Press Return";
  // A literal pattern may not be written to, so only the line is changed, and it is changed
  // whether or not the pattern is found.
  EXPECT_EQ(contains_nocase(line, "press r"), 1);
  EXPECT_STREQ(line, "PRESS RETURN");
  EXPECT_EQ(contains_nocase(line, "come to MCI"), 0);
  EXPECT_EQ(contains_nocase(line, ""), 1);
  char empty[] = "";
  EXPECT_EQ(contains_nocase(empty, "x"), 0);
}

}  // namespace
