// SPDX-License-Identifier: MIT
// Dialling, the handshakes, the greeting and its watchers.
#include "sessionrun/dialogue/login_dialogue.h"

#include <cstring>
#include <string>

#include "sessionrun/session/line_bytes.h"
#include "tests/dialogue/dialogue_fixture.h"

namespace {

using Login = DialogueTest;

// Each comparison adds 1 or 0, so the sum is the number of recorded events whose text equals
// `what` exactly. The dialling test counts its hang-ups with it, as "DTR 0" events.
int count_events(const char* what) {
  int n = 0;
  for (const sim::Event& e : sim::events()) n += e.what == what;
  return n;
}

TEST_F(Login, ModemThatNeverConnectsIsDialledRetriesPlusOneTimes) {
  struct Case {
    bool carrier;
    int hang_ups;
  };
  // Without a carrier the line is not hung up at all; with one it is hung up once for each of the
  // two attempts, the last included.
  for (const Case c : {Case{false, 0}, Case{true, 2}}) {
    start();
    session.dial_retries = 1;
    sim::at(0, sim::carrier(c.carrier));
    sim::always("\r", "BUSY\r\n", 5);  // other modem messages do not end the wait
    dial_and_connect("ATDT 555 1234");
    EXPECT_EQ(sim::sent(), "ATDT 555 1234\rATDT 555 1234\r");
    EXPECT_EQ(count_events("DTR 0"), c.hang_ups) << c.carrier;
    // Each failed attempt takes one off: 1 allows the first attempt, 0 the second, and -1 ends the
    // dialling with abort set.
    EXPECT_EQ(session.dial_retries, -1);
    EXPECT_EQ(session.abort, 1);
    EXPECT_EQ(session.running, 0);
    EXPECT_TRUE(sim::has_event("flow 1"));
  }
}

TEST_F(Login, ConnectEndsTheDiallingAndTheDecreaseIsPermanent) {
  session.dial_retries = 1;
  // Two rules for the same text are used up in turn: the first attempt gets "NO CARRIER" and the
  // second "CONNECT 2400".
  sim::rule("ATDT5551234\r", "NO CARRIER\r\n", 10);
  sim::rule("ATDT5551234\r", "CONNECT 2400\r\n", 20);
  dial_and_connect("ATDT5551234");
  EXPECT_EQ(session.running, 1);
  EXPECT_EQ(session.abort, 0);
  // The failed attempt used up the one retry, and connecting does not give it back.
  EXPECT_EQ(session.dial_retries, 0);
  EXPECT_EQ(sim::sent(), "ATDT5551234\rATDT5551234\r");
  // The command is kept without the CR that is added when it is sent.
  EXPECT_STREQ(session.dial_string.data(), "ATDT5551234");
}

// A dial command is sent whole or not at all: cut, it would dial another
// number.
TEST_F(Login, DialCommandThatDoesNotFitIsRefused) {
  struct Case {
    std::size_t length;
    bool dialled;
  };
  // The lengths lie on both sides of the limit: 41 characters are the longest command that is
  // dialled, 42 the shortest that is refused.
  for (const Case c : {Case{41, true}, Case{42, false}, Case{75, false}}) {
    start();
    session.dial_retries = 1;
    // Any CR would be answered with a connection, so a command sent in cut form would show in the
    // sent text and in `running`.
    sim::always("\r", "CONNECT\r\n", 1);
    // "ATDT" takes four characters of the length, so 41 leaves room for 37 digits.
    const std::string command = "ATDT" + std::string(c.length - 4, '9');
    dial_and_connect(command.c_str());
    SCOPED_TRACE(c.length);
    if (c.dialled) {
      EXPECT_EQ(sim::sent(), command + "\r");
      EXPECT_EQ(session.running, 1);
      continue;
    }
    EXPECT_EQ(sim::sent(), "");
    // A dialling that fails for want of a connection does leave this event, so its absence shows
    // that the refusal comes before the dialling starts.
    EXPECT_FALSE(sim::has_event("flow 1"));
    EXPECT_EQ(sim::screen(), "\nDial command longer than 41 characters: not dialled\n");
    EXPECT_EQ(session.abort, 1);
    EXPECT_EQ(session.running, 0);
  }
}

// An abort key during the wait for the connection ends the dialling: the
// modem is not dialled again, whatever retries are left.
TEST_F(Login, AbortKeyWhileWaitingForTheConnectionEndsTheDialling) {
  session.dial_retries = 2;
  // No rule answers the modem command, so at tick 10 the session is still waiting for its
  // connection. Two retries are left at that point, yet the command goes out only once.
  sim::key_at(10, kEsc);
  dial_and_connect("ATDT5551234");
  EXPECT_EQ(sim::sent(), "ATDT5551234\r");
  EXPECT_EQ(session.abort, 1);
  EXPECT_EQ(session.running, 0);
}

// The tick of the first event `what` after a dry run of the same session.
uint32_t first_event_tick(const char* what) {
  for (const sim::Event& e : sim::events())
    if (e.what == what) return e.tick;
  // The missing event is reported as a failure, but the test runs on with tick 0.
  ADD_FAILURE() << what;
  return 0;
}

// A stop request (SIGINT, SIGTERM, SIGHUP) while dialling ends the dialling
// at once, also in the hang-up between two attempts, where no wait reads
// its ESC key: the modem is not dialled again.
TEST(LoginStop, StopRequestWhileDiallingEndsTheSessionAborted) {
  testsupport::ScratchDir dir;
  // Runs the same session afresh each time; a negative tick means no stop request. One retry is
  // allowed, so an undisturbed run dials twice.
  const auto session_with_stop_at = [](int64_t tick) {
    sim::reset();
    sim::always("ATDT5551234\r", "BUSY\r\n", 5);
    if (tick >= 0) sim::at(static_cast<uint32_t>(tick), sim::stop_request());
    testsupport::write_file("script.bed", "l ATDT5551234\ne  \n");
    EXPECT_EQ(testsupport::run_sessionrun(testsupport::front_end_args(1, 1)), 0);
  };
  // The dry run finds out when things happen. The later runs are the same up to their stop
  // request, so ticks taken from it can be used to place the stops.
  session_with_stop_at(-1);
  ASSERT_EQ(sim::sent(), "ATDT5551234\rATDT5551234\r");
  const uint32_t dialled = first_event_tick("flow 1");
  const uint32_t hang_up = first_event_tick("flow 0");  // between the two attempts
  // Makes sure that 50 ticks after the first "flow 1" still lies in the wait of the first attempt,
  // well before the hang-up.
  ASSERT_GT(hang_up, dialled + 100);
  // One stop falls into the wait for the connection and two into the hang-up between the attempts;
  // each must prevent the second dial.
  for (const uint32_t tick : {dialled + 50, hang_up + 1, hang_up + 10}) {
    SCOPED_TRACE(tick);
    session_with_stop_at(tick);
    EXPECT_EQ(sim::sent(), "ATDT5551234\r");
    EXPECT_EQ(testsupport::read_file("script.res"), "put \"aborted,\" into feedback\r\n");
  }
}

TEST_F(Login, LoginWatcherTable) {
  struct Case {
    const char* line;
    int16_t online_before;
    int16_t result, has_mail, count, online, abort;
    const char* sent;
  };
  // The result is 0 for an INBOX or welcome line and 1 for the others. "several" sets the mail
  // flag but gives a count of 0. "Sorry" aborts only while not yet online, and a line with both
  // "Sorry" and the welcome counts as a welcome.
  const Case cases[] = {
      {"Your INBOX has 3 messages", 0, 0, 1, 3, 0, 0, ""},
      {"YOUR inbox HAS several messages", 0, 0, 1, 0, 0, 0, ""},
      {"Your INBOX has 2 messages.  Press RETURN", 0, 0, 1, 2, 0, 0, "\r"},
      {"Welcome to MCI Mail!", 0, 0, 0, 0, 1, 0, ""},
      {"Sorry, wrong password", 0, 1, 0, 0, 0, 1, ""},
      {"Sorry, wrong password", 1, 1, 0, 0, 1, 0, ""},
      {"Please login:", 0, 1, 0, 0, 0, 1, ""},
      {"Sorry, but welcome to MCI", 0, 0, 0, 0, 1, 0, ""},
      {"nothing to see", 0, 1, 0, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    start();
    session.online = c.online_before;
    char line[kLineBufferSize];
    std::strcpy(line, c.line);
    EXPECT_EQ(watch_login_line(line), c.result) << c.line;
    EXPECT_EQ(session.inbox_has_mail, c.has_mail) << c.line;
    EXPECT_EQ(session.inbox_count, c.count) << c.line;
    EXPECT_EQ(session.online, c.online) << c.line;
    EXPECT_EQ(session.abort, c.abort) << c.line;
    EXPECT_EQ(sim::sent(), c.sent) << c.line;
    // The bell and the log line belong to the change from offline to online, so a row that starts
    // online expects neither.
    const bool greeted = c.online == 1 && c.online_before == 0;
    EXPECT_EQ(sim::screen(), greeted ? "\a" : "") << c.line;
    EXPECT_EQ(file("script.res"), greeted ? "logger \"12:00 Online!\"\r\n" : "") << c.line;
  }
}

TEST_F(Login, MessageDialectAndDialFailureWatchers) {
  char line[kLineBufferSize];
  std::strcpy(line, "Subject:  KOR_FaxMail from the office");
  EXPECT_EQ(watch_message_line(line), 0);
  EXPECT_EQ(session.fax_line, 1);
  EXPECT_EQ(sim::screen(), "\a\n\n");
  std::strcpy(line, "Subject:  KOR_FaxMail again");
  // fax_line is still 1 from the subject before, which is why the expected screen does not change.
  watch_message_line(line);  // already counting: no second bell
  EXPECT_EQ(sim::screen(), "\a\n\n");
  std::strcpy(line, "Press RETURN for more");
  watch_message_line(line);
  EXPECT_EQ(sim::sent(), "\r");
  // A line that asks for RETURN is answered only: its fax subject is no fax.
  session.fax_line = 0;
  std::strcpy(line, "Press RETURN  Subject:  KOR_FaxMail");
  watch_message_line(line);
  EXPECT_EQ(session.fax_line, 0);
  EXPECT_EQ(sim::sent(), "\r\r");

  std::strcpy(line, "Welcome to M/2 service");
  watch_dialect_line(line);
  EXPECT_EQ(session.m2_mode, 1);
  // The call above set the flag; it is cleared here so that the check below shows what the next
  // call does by itself.
  session.m2_mode = 0;
  session.online = 1;
  std::strcpy(line, "m/2");
  watch_dialect_line(line);
  EXPECT_EQ(session.m2_mode, 0);
}

TEST_F(Login, GreetingTable) {
  struct Case {
    const char* greeting;
    const char* argument;
    int16_t online, running, first_mail_prompt;
    const char* sent;
  };
  // The order of lines decides: "Sorry" before the welcome ends the session, while after it the
  // session goes on. "Press RETURN" is answered with a CR. Only the prompt "MAIN>" in capitals
  // sets first_mail_prompt; "main>" and "Command: " leave it at 0.
  const Case cases[] = {
      {"Connected\r\nWelcome to MCI Mail\r\nYour INBOX has 2 messages\r\nMAIN>", "", 1, 1, 1, ""},
      {"Welcome to MCI Mail\r\nPress RETURN to go on\r\nCommand: ", "", 1, 1, 0, "\r"},
      {"Sorry, not a user\r\nWelcome to MCI Mail\r\nMAIN>", "", 0, 0, 0, ""},
      {"Welcome to MCI Mail\r\nSorry, no news today\r\nMAIN>", "", 1, 1, 1, ""},
      {"Please login: ", "", 0, 0, 0, ""},
      {"Welcome to MCI Mail\r\nmain>", "", 1, 1, 0, ""},  // the main menu's prompt, with case
      {"Welcome to MCI Mail\r\nYour INBOX has 2 messages\r\nCommand: ", "realtime", 1, 1, 0, ""},
  };
  for (const Case& c : cases) {
    start();
    // Only "realtime" runs with retrieval asked for: it must switch it off.
    session.fetch_new_mail = std::strcmp(c.argument, "realtime") == 0 ? 1 : 0;
    sim::at(5, sim::send(c.greeting));
    read_greeting(c.argument);
    EXPECT_EQ(session.online, c.online) << c.greeting;
    EXPECT_EQ(session.running, c.running) << c.greeting;
    // In these rows a session either runs or is aborted, so one column gives both values.
    EXPECT_EQ(session.abort, 1 - c.running) << c.greeting;
    EXPECT_EQ(session.first_mail_prompt, c.first_mail_prompt) << c.greeting;
    EXPECT_EQ(sim::sent(), c.sent) << c.greeting;
  }
  // The last row: mail announced but "realtime", so no retrieval.
  EXPECT_EQ(session.fetch_new_mail, 0);
  // These checks read the state left by the last row of the table, so a row added after it would
  // change what they test.
  EXPECT_EQ(session.inbox_count, 2);
  EXPECT_FALSE(testsupport::file_exists("mail.tmp"));
}

// Only "realtime" as written switches retrieval off.
TEST_F(Login, RealtimeIsComparedWithCase) {
  for (const char* argument : {"realtime", "Realtime", "REALTIME"}) {
    start();
    session.fetch_new_mail = 1;
    // The greeting announces no mail, so the flag can be checked without a retrieval starting.
    sim::at(5, sim::send("Welcome to MCI Mail\r\nCommand: "));
    read_greeting(argument);
    EXPECT_EQ(session.fetch_new_mail, std::strcmp(argument, "realtime") == 0 ? 0 : 1) << argument;
  }
}

TEST_F(Login, GreetingWithMailRetrievesIt) {
  session.fetch_new_mail = 1;
  // With retrieval switched on and a count of 1, reading the greeting goes straight on to "scan"
  // and "print 1" before it returns. The log line for going online is therefore written to
  // script.res before the one for the mail.
  sim::at(5, sim::send("Welcome to MCI Mail\r\nYour INBOX has 1 message\r\nCommand: "));
  sim::rule("scan\r", "1 from Jane\r\nCommand: ", 5);
  sim::rule("print 1\r", "From: Jane\r\nHello\r\nCommand: ", 5);
  read_greeting("");
  EXPECT_EQ(sim::sent(), "scan\rprint 1\r");
  EXPECT_EQ(session.running, 1);
  EXPECT_EQ(file("script.res"),
            "logger \"12:00 Online!\"\r\nPut \"mail.tmp,\" before havemail\r\n");
}

TEST_F(Login, AGreetingThatNeverEndsIsReadForAtMostTheLoopBound) {
  session.fetch_new_mail = 1;
  // Twenty lines arrive on every tick, with neither a prompt nor a silence, so only the bound on
  // the number of lines can end the reading.
  sim::set_peer([](const sim::PeerEvent& e) {
    if (e.kind != sim::PeerEvent::tick) return;
    for (int i = 0; i < 20; ++i) sim::far_send("Welcome to MCI Mail\r\n");
  });
  read_greeting("realtime");
  sim::set_peer(nullptr);
  EXPECT_EQ(session.online, 1);
  EXPECT_EQ(session.running, 1);
  EXPECT_EQ(sim::sent(), "");
  const std::string log = file("Session.TMP");
  std::size_t lines = 0;
  // Each search starts one character after the last hit, so every greeting line in the log is
  // counted once; the number must equal kLoopLines exactly.
  for (std::size_t at = log.find("Welcome"); at != std::string::npos;
       at = log.find("Welcome", at + 1))
    ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(kLoopLines));
}

TEST_F(Login, HandshakeTable) {
  struct Case {
    const char* argument;
    int answered_after;  // tries before the network answers; 0: never
    const char* sent;
  };
  // At most six tries are made, and an unanswered handshake leaves the session running. "@" is
  // sent with its CR every time. For "a" a capital "A" goes out alone, and the CR follows only
  // when no answer came, so an answer to the third try gives "A\rA\rA".
  const Case cases[] = {
      {"@", 2, "@\r@\r"},
      {"@", 0, "@\r@\r@\r@\r@\r@\r"},
      {"A", 1, "A"},
      {"a", 3, "A\rA\rA"},
      {"a", 0, "A\rA\rA\rA\rA\rA\r"},
      {"X25", 0, ""},  // sent with its NUL, nothing awaited
  };
  for (const Case& c : cases) {
    start();
    session.watch_carrier = 1;
    int tries = 0;
    sim::set_peer([&](const sim::PeerEvent& e) {
      // Only the characters of a try are counted, not the CRs between them. The count starts at 1
      // with the first try, so an answered_after of 0 is never reached.
      if (e.kind != sim::PeerEvent::byte || (e.value != '@' && e.value != 'A')) return;
      if (++tries == c.answered_after) sim::far_send("NETWORK\r\n");
    });
    network_handshake(c.argument);
    if (std::strcmp(c.argument, "X25") == 0) {
      // The length of 4 keeps the NUL in the expected text; compared as a plain C string it would
      // end after "X25".
      EXPECT_EQ(sim::sent(), std::string("X25\0", 4));
    } else {
      EXPECT_EQ(sim::sent(), c.sent) << c.argument << " " << c.answered_after;
    }
    EXPECT_EQ(session.running, 1);
  }
}

TEST_F(Login, HandshakeEndsOnAbort) {
  sim::key_at(0, kEsc);
  network_handshake("@");
  // The key is there from tick 0, so the first try still goes out and the other five do not.
  EXPECT_EQ(sim::sent(), "@\r");
  EXPECT_EQ(session.abort, 1);
}

}  // namespace
