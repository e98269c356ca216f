// SPDX-License-Identifier: MIT
// A whole session on the simulated kit: dial, log in, fetch two new
// messages, send one message, end.
#include <gtest/gtest.h>

#include <string>

#include "kits/sim/sim_kit.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;

// Lays out the service's side as trigger and reply pairs in the order of the session. Without
// new_mail the scan and print rules are left out, for a session that logs in with "realtime" and
// must not ask for them.
void far_end_of_a_mail_session(bool new_mail) {
  sim::rule("ATDT5551234\r", "CONNECT 2400\r\n", 20);
  sim::rule("", "\r\nPlease enter your user name: ", 30);
  sim::rule("jdoe\r", "Password: ", 25);  // after the reply's short pause
  // After the reply's short pause, when the login command reads.
  sim::rule("secret\r", "\r\nWelcome to MCI Mail!\r\nYour INBOX has 2 messages.\r\nCommand: ", 40);
  if (new_mail) {
    sim::rule("scan\r", "2 messages\r\nCommand: ", 5);
    sim::rule("print 1\r", "From: Jane Doe\r\nSubject: Hi\r\nHello there\r\nCommand: ", 5);
    sim::rule("print 2\r", "From: Bob\r\nSubject: Lunch\r\nNoon?\r\nCommand: ", 5);
  }
  sim::rule("create\r", "To: ", 5);
  sim::rule("Jane Doe\r", "Subject: ", 5);
  sim::rule("Greetings\r", "Text: (end with /)\r\n", 5);
  sim::rule("/\r", "Send? ", 5);
  sim::rule("yes\r", "Your message was sent.\r\nCommand: ", 5);
}

TEST(MailSession, DialLoginMailSendAndEnd) {
  testsupport::ScratchDir dir;
  sim::reset();
  // The first "l" dials and the second reads the greeting, which also fetches the mail, so the "s"
  // and "a" steps start at a free Command: prompt. In a "w" line the text before the comma is
  // awaited and the text after it is the reply.
  write_file("script.bed",
             "l ATDT5551234\n"
             "w name: , jdoe\n"
             "w Password: , secret\n"
             "l  \n"
             "j  \n"
             "s create\n"
             "a To: Jane Doe\n"
             "a Subject: Greetings\n"
             "m msg.txt\n"
             "a Send? yes\n"
             "k  \n"
             "e  \n");
  // The file's CR LF pairs go out as CR alone, so the empty line becomes "\r\r" in the sent bytes.
  // The "/" line that ends the text for the service is added by the program and is not in the
  // file.
  write_file("msg.txt", "Hello Jane,\r\n\r\nSee you soon.\r\n");
  far_end_of_a_mail_session(true);

  // The second argument is the number of dial retries: with 1 a failed dial is repeated once, with
  // 0 it is not.
  EXPECT_EQ(testsupport::run_sessionrun(testsupport::front_end_args(1, 1)), 0);

  EXPECT_EQ(read_file("script.res"),
            "logger \"12:00 Online!\"\r\n"
            "Put \"mail.tmp,\" before havemail\r\n"
            "logstat \"Sent\"\r\n"
            "put \"OK,\" into feedback\r\n");
  EXPECT_EQ(sim::sent(),
            "ATDT5551234\rjdoe\rsecret\rscan\rprint 1\rprint 2\r"
            "create\rJane Doe\rGreetings\r"
            "Hello Jane,\r\rSee you soon.\r/\ryes\r");
  // Capture begins with the reply to scan, so the login text is missing here. The replies follow
  // without separators, each ending in its own prompt, and the fixed closing lines come last.
  EXPECT_EQ(read_file("mail.tmp"),
            "2 messages\r\nCommand: "
            "From: Jane Doe\r\nSubject: Hi\r\nHello there\r\nCommand: "
            "From: Bob\r\nSubject: Lunch\r\nNoon?\r\nCommand: "
            "\r\nCommand: FINI\r\n\r\nCommand: EXIT\r\n");
  const std::string log = read_file("Session.TMP");
  EXPECT_EQ(log.find("CONNECT 2400\r\n"), 0u);
  EXPECT_NE(log.find("Welcome to MCI Mail!\r\n"), std::string::npos);
  // The two prompts stand next to each other in the log because what arrived between them, while
  // the text was being sent, was kept out of it.
  EXPECT_NE(log.find("Subject: Send? "), std::string::npos);
  // The service's echo of the text is shown, not recorded.
  EXPECT_EQ(log.find("Text: (end with /)"), std::string::npos);
  EXPECT_FALSE(sim::port_is_open());
}

TEST(MailSession, CarrierLostDuringTheTextLogsFailure) {
  testsupport::ScratchDir dir;
  sim::reset();
  write_file("script.bed",
             "l ATDT5551234\n"
             "w name: , jdoe\n"
             "w Password: , secret\n"
             "l realtime\n"
             "j  \n"
             "s create\n"
             "a To: Jane Doe\n"
             "a Subject: Greetings\n"
             "m msg.txt\n"
             "e  \n");
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + "\r\n";
  write_file("msg.txt", text);
  far_end_of_a_mail_session(false);
  std::string on_line;
  sim::set_peer([&on_line](const sim::PeerEvent& e) {
    if (e.kind != sim::PeerEvent::byte) return;
    on_line.push_back(static_cast<char>(e.value));
    if (on_line.size() >= 7 && on_line.compare(on_line.size() - 7, 7, "line 3\r") == 0)
      sim::at(e.now + 1, sim::carrier(false));  // well inside the text
  });

  // The exit status is 0 for an aborted session too; the outcome is told only in script.res.
  EXPECT_EQ(testsupport::run_sessionrun(testsupport::front_end_args(1, 1)), 0);
  EXPECT_EQ(read_file("script.res"),
            "logger \"12:00 Online!\"\r\n"
            "logstat \"Failed\"\r\n"
            "put \"aborted,\" into feedback\r\n");
  EXPECT_FALSE(testsupport::file_exists("mail.tmp"));
  EXPECT_EQ(sim::sent().substr(sim::sent().size() - 9), "line 3\r/\r");
}

TEST(MailSession, ShortSessions) {
  struct Case {
    const char* what;
    const char* script;
    const char* sent;
    const char* result;
    const char* screen;
  };
  // A missing text file is logged as Failed and still sends the closing "/", but it does not
  // abort, so the session's own result stays OK. A failed dial or a greeting without a welcome
  // does abort.
  const Case cases[] = {
      {"modem never connects", "l ATDT5551234\ne  \n", "ATDT5551234\rATDT5551234\r",
       "put \"aborted,\" into feedback\r\n", ""},
      {"TTY login", "l TTY\ne  \n", "\r", "put \"OK,\" into feedback\r\n",
       " (Attempting TTY login)\n"},
      {"missing text file", "m nofile.txt\ne  \n", "/\r",
       "logstat \"Failed\"\r\nput \"OK,\" into feedback\r\n",
       "\nCan not open text file nofile.txt\n"},
      {"greeting without welcome", "l  \ne  \n", "", "put \"aborted,\" into feedback\r\n", ""},
  };
  for (const Case& c : cases) {
    testsupport::ScratchDir dir;
    sim::reset();
    write_file("script.bed", c.script);
    // One text serves all rows: to the dialling row it is a modem message other than CONNECT, to
    // the last row it is a greeting that lacks the welcome.
    sim::at(5, sim::send("Please login: "));
    EXPECT_EQ(testsupport::run_sessionrun(testsupport::front_end_args(1, 1)), 0) << c.what;
    EXPECT_EQ(sim::sent(), c.sent) << c.what;
    EXPECT_EQ(read_file("script.res"), c.result) << c.what;
    EXPECT_NE(sim::screen().find(c.screen), std::string::npos) << c.what;
  }
}

// No retries and a busy line: one dial, the modem's answer kept in
// Session.TMP, and the script stops there, aborted.
TEST(MailSession, BusyLineWithoutRetriesStopsAfterOneDial) {
  testsupport::ScratchDir dir;
  sim::reset();
  // The scan command after the failed dial is there to show that the script stops: were it run,
  // "scan\r" would follow the dial in the sent bytes.
  write_file("script.bed", "l ATDT5551234\ns scan\ne  \n");
  sim::rule("ATDT5551234\r", "\r\nBUSY\r\n", 20);
  EXPECT_EQ(testsupport::run_sessionrun(testsupport::front_end_args(1, 0)), 0);
  EXPECT_EQ(sim::sent(), "ATDT5551234\r");
  EXPECT_EQ(read_file("script.res"), "put \"aborted,\" into feedback\r\n");
  EXPECT_NE(read_file("Session.TMP").find("\r\nBUSY\r\n"), std::string::npos);
}

}  // namespace
