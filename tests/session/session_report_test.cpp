// SPDX-License-Identifier: MIT
// What a person reads about a session that went wrong: one line on standard
// error naming the failing script line and what happened, the same line in
// the trace at its time, and nothing on the screen, in script.res or on the
// line that a run without a trace would not have too.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kits/sim/sim_kit.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::ScratchDir;
using testsupport::write_file;

using Outcome = testsupport::SessionOutcome;

// One way a session can end: the script, what the far end does meanwhile, and the exact report
// expected. Both tests walk the same table of these, so an entry is played three times: plain and
// traced in the first test, plain in the second. Its far_end must therefore be repeatable.
struct Ending {
  const char* name;
  std::string script;
  std::function<void()> far_end;  // rules, keys and timed actions
  std::string err;                // the whole of standard error
  // Begins with the blank after the time stamp, so that the match starts at the entry's tag. A
  // text ending in a newline pins the entry to its end; " transfer 0 bytes received in " leaves it
  // open, since a duration follows.
  const char* trace_entry;        // an entry the trace must also hold ("" for none)
  // The default lets an entry leave this out; only "failed transfer" needs a second text.
  const char* also_traced = "";   // and another
};

// Plays one ending from a clean simulator in a scratch directory of its own, and returns what the
// session left behind.
Outcome run(const Ending& e, bool traced) {
  sim::reset();
  ScratchDir dir;
  write_file("script.bed", e.script);
  // Runs once the scratch directory exists and before the session starts, because some entries
  // create files by relative name (Session.TMP, up.bin) that the session must find.
  e.far_end();
  // The trace goes beside the scratch directory, not into it; an empty path asks for a run without
  // a trace.
  return testsupport::run_session_outcome(testsupport::front_end_args(),
                                          traced ? dir.path() + ".trace" : "");
}

// The far end up to the login prompt, shared by the entries that dial in. Each caller adds its own
// rule for "demo\r", which is where their sessions part.
void modem_and_login() {
  sim::always("ATZ\r", "ATZ\r\r\nOK\r\n", 2);
  sim::rule("ATDT5551234\r", "\r\nCONNECT 2400\r\n\r\nPlease login: ", 30);
}

// Built on the first call and then shared by both tests. The expected reports count script lines
// from 1, so adding a line to a script shifts the number in its report.
const std::vector<Ending>& endings() {
  static const std::vector<Ending> table = {
      {"time-out", "c ATZ OK\nl ATDT5551234\na login: demo\na Passwort: garden\ne  \n",
       [] {
         modem_and_login();
         sim::rule("demo\r", "\r\nPassword: ", 3);  // not the prompt the script waits for
       },
       "sessionrun: script line 4 \"a Passwort: *\": no \"Passwort:\" in 30 passes (66 s)\n",
       " wait \"Passwort:\" gave up after 30 passes (66.1 s)\n"},
      {"ESC", "c ATZ OK\np 100\ne  \n",
       [] {
         sim::always("ATZ\r", "OK\r\n", 2);
         sim::key_at(200, 27);
       },
       "sessionrun: script line 2 \"p 100\": stopped by the ESC key\n", ""},
      {"apostrophe", "c ATZ OK\np 100\ne  \n",
       [] {
         sim::always("ATZ\r", "OK\r\n", 2);
         sim::key_at(200, '\'');
       },
       "sessionrun: script line 2 \"p 100\": stopped by the apostrophe key (an abort key)\n", ""},
      {"signal", "c ATZ OK\np 100\ne  \n",
       [] {
         sim::always("ATZ\r", "OK\r\n", 2);
         sim::at(200, sim::stop_request());
       },
       "sessionrun: script line 2 \"p 100\": stopped by SIGTERM\n", ""},
      {"carrier lost", "c ATZ OK\nw Welcome\ne  \n",
       [] {
         sim::always("ATZ\r", "OK\r\n", 2);
         // The carrier drops while the w line is still waiting for "Welcome", so the loss is
         // reported as the cause and not a time-out.
         sim::at(150, sim::carrier(false));
       },
       "sessionrun: script line 2 \"w Welcome\": carrier lost (the modem or the far end hung up)\n",
       ""},
      {"refused login", "c ATZ OK\nl ATDT5551234\na login: demo\nl  \ne  \n",
       [] {
         modem_and_login();
         // The report quotes this reply, and names the second l line, which is the one that meets
         // it, not the answer before it.
         sim::rule("demo\r", "\r\nSorry, no such user: demo\r\n", 3);
       },
       "sessionrun: script line 4 \"l  \": the service refused the login: \"Sorry, no such user: "
       "demo\"\n",
       ""},
      {"failed transfer", "c ATZ OK\ns get rates\ny Default Weekly rates\ne  \n",
       [] {
         sim::always("ATZ\r", "OK\r\n", 2);
         sim::rule("get rates\r", "\r\nOk, sending RATES\r\n", 3);  // and then nothing comes
       },
       "sessionrun: script line 3 \"y Default Weekly rates\": download of SAV0001.BIN failed: "
       "Sender did not "
       "start\n",
       " transfer 0 bytes received in ", " transfer failed (-17): Sender did not start\n"},
      {"failure logged, session goes on", "c ATZ OK\nj mail\na Subject: hello\nk mail\ne  \n",
       [] { sim::always("ATZ\r", "OK\r\n", 2); },
       "sessionrun: script line 3 \"a Subject: *\": no \"Subject:\" in 6 passes (13 s)\n",
       " result logstat \"Failed\"\n"},
      {"no e line", "c ATZ OK\n", [] { sim::always("ATZ\r", "OK\r\n", 2); },
       "sessionrun: the script ends after script line 1 \"c ATZ OK\": no e line marked the session "
       "complete, so it counts as aborted\n",
       ""},
      {"unknown letters", "C ATZ OK\ng mail\nc ATZ OK\ne  \n",
       [] { sim::always("ATZ\r", "OK\r\n", 2); },
       "sessionrun: script line 1 \"C ATZ OK\": unknown command letter C, skipped\n"
       "sessionrun: script line 2 \"g mail\": unknown command letter g, skipped\n",
       " script g mail -> nothing\n"},
      // Each failure names its cause.
      {"Session.TMP cannot be written", "c ATZ OK\ne  \n",
       [] {
         // Opening /dev/full succeeds but writing to it fails with "No space left on device", so
         // the failure comes from the write. symlink fails if the name exists, so each run needs a
         // fresh directory.
         ASSERT_EQ(symlink("/dev/full", "Session.TMP"), 0);
         sim::always("ATZ\r", "OK\r\n", 2);
       },
       "sessionrun: script line 1 \"c ATZ OK\": Session.TMP cannot be written: No space left on "
       "device\n",
       ""},
      {"a line too long to run", "c ATZ OK\nc ATZ OK" + std::string(75, 'K') + "\ne  \n",
       [] { sim::always("ATZ\r", "OK\r\n", 2); },
       "sessionrun: script line 2 \"c ATZ OK" + std::string(71, 'K') +
           "...\": longer than 79 characters, not run; the session goes on with the next line\n",
       ""},
      {"a flood of lines", "c ATZ Ok\ne  \n",
       [] {
         // No rule answers ATZ here; the peer sends one line a tick and none contains "Ok". At
         // about 18.2 ticks a second, 65000 lines take some 3570 s, so the bound on lines ends the
         // wait.
         sim::set_peer([](const sim::PeerEvent& e) {
           if (e.kind == sim::PeerEvent::tick) sim::far_send("busy line\r\n");
         });
       },
       "sessionrun: script line 1 \"c ATZ Ok\": no \"Ok\" in 65000 lines (3571 s): the service "
       "kept "
       "sending, and a wait reads that many at most\n",
       " wait \"Ok\" gave up after 65000 lines without it\n"},
      {"a signal during a transfer", "c ATZ OK\ns get rates\ny Default Weekly rates\ne  \n",
       [] {
         sim::always("ATZ\r", "OK\r\n", 2);
         sim::rule("get rates\r", "\r\nOk, sending RATES\r\n", 3);
         // The far end is as in "failed transfer", but the stop comes before the download gives up
         // on its sender, so the report names SIGTERM and not "Sender did not start".
         sim::at(400, sim::stop_request());
       },
       "sessionrun: script line 3 \"y Default Weekly rates\": download of SAV0001.BIN stopped by "
       "SIGTERM\n",
       ""},
      {"a signal during an upload", "c ATZ OK\nx up.bin\ne  \n",
       [] {
         write_file("up.bin", std::string(300, 'u'));
         // The question follows the OK in the same reply, so it is already there when the x line
         // runs. After the Ok to "Y" nothing more is sent, which leaves the upload unfinished at
         // tick 400.
         sim::rule("ATZ\r", "OK\r\nIs it a text file? ", 2);
         sim::rule("Y\r", "\r\nOk\r\n", 3);
         sim::at(400, sim::stop_request());
       },
       "sessionrun: script line 2 \"x up.bin\": upload of up.bin stopped by SIGTERM\n", ""},
      {"a message file that is not there", "c ATZ OK\nm missing.txt\ne  \n",
       [] { sim::always("ATZ\r", "OK\r\n", 2); },
       "sessionrun: script line 2 \"m missing.txt\": message file missing.txt cannot be read: No "
       "such file or directory; the message goes out empty\n",
       " result logstat \"Failed\"\n"},
      {"the modem busy twice", "c ATZ OK\nl ATDT5551234\ne  \n",
       [] {
         sim::always("ATZ\r", "OK\r\n", 2);
         // Answers each dialling with always, not rule, since the number is dialled twice before
         // the session gives up.
         sim::always("ATDT5551234\r", "ATDT5551234\r\r\nBUSY\r\n", 30);
       },
       "sessionrun: script line 2 \"l ATDT5551234\": no connection (\"NECT\") after 2 dialling "
       "attempts of 30 passes each; the modem's last answer: \"BUSY\"\n",
       ""},
      {"a clean session says nothing", "c ATZ OK\np 1\ne  \n",
       [] { sim::always("ATZ\r", "OK\r\n", 2); }, "", ""},
  };
  return table;
}

TEST(SessionReport, EachEndingNamesItsLineOnceOnStandardErrorAndInTheTrace) {
  for (const Ending& e : endings()) {
    SCOPED_TRACE(e.name);
    const Outcome plain = run(e, false);
    const Outcome traced = run(e, true);
    // An aborted session exits with 0 too; the failure shows on standard error and in script.res,
    // not in the exit code.
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(plain.err, e.err);
    EXPECT_EQ(traced.err, plain.err);
    // The screen, script.res and the line are those of the run without a
    // trace, and hold none of the report.
    EXPECT_EQ(traced.screen, plain.screen);
    EXPECT_EQ(traced.result, plain.result);
    EXPECT_EQ(traced.sent, plain.sent);
    EXPECT_EQ(traced.events, plain.events);
    // "script line" stands in every report of the table, so its absence shows that no report
    // leaked.
    EXPECT_EQ(plain.screen.find("script line"), std::string::npos);
    EXPECT_EQ(plain.result.find("script line"), std::string::npos);
    // Each stderr line is in the trace, as a report entry.
    std::size_t at = 0;
    while (at < plain.err.size()) {
      const std::size_t end = plain.err.find('\n', at);
      const std::string said = plain.err.substr(at + std::string("sessionrun: ").size(),
                                                end - at - std::string("sessionrun: ").size());
      EXPECT_NE(traced.trace.find(" report " + said + "\n"), std::string::npos) << traced.trace;
      at = end + 1;
    }
    if (e.also_traced[0] != 0) {
      EXPECT_NE(traced.trace.find(e.also_traced), std::string::npos) << traced.trace;
    }
    if (e.trace_entry[0] != 0) {
      EXPECT_NE(traced.trace.find(e.trace_entry), std::string::npos) << traced.trace;
    }
  }
}

// A session that ends "OK," after a failure it logged still names that
// failure; one that ends "aborted," says so in script.res as ever.
TEST(SessionReport, TheFeedbackStaysAsTheSessionEnded) {
  for (const Ending& e : endings()) {
    SCOPED_TRACE(e.name);
    const Outcome o = run(e, false);
    // The endings that still reach their e line, picked by name. A renamed entry must be renamed
    // here as well, and a new one counts as aborted unless it is listed. The std::string makes ==
    // compare the text and not the pointers.
    const bool ok = std::string(e.name) == "failure logged, session goes on" ||
                    std::string(e.name) == "a line too long to run" ||
                    std::string(e.name) == "a message file that is not there" ||
                    std::string(e.name) == "unknown letters" ||
                    std::string(e.name) == "a clean session says nothing";
    // ends_with also requires the feedback to be the last thing written to script.res.
    EXPECT_TRUE(o.result.ends_with(ok ? "put \"OK,\" into feedback\r\n"
                                      : "put \"aborted,\" into feedback\r\n"))
        << o.result;
  }
}

}  // namespace
