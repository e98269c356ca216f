// SPDX-License-Identifier: MIT
// New-mail retrieval: the requests in order and mail.tmp byte for byte.
#include "sessionrun/dialogue/new_mail.h"

#include <string>

#include "tests/dialogue/dialogue_fixture.h"

namespace {

using NewMail = DialogueTest;

// The text the retrieval adds to mail.tmp when it closes the file, also after a message without
// its header. It begins with a line end because the captured text before it normally stops at a
// prompt, in the middle of a line.
constexpr const char* kClosing = "\r\nCommand: FINI\r\n\r\nCommand: EXIT\r\n";

TEST_F(NewMail, ThreeMessagesAreAskedForInOrderAndCaptured) {
  session.inbox_has_mail = 1;
  session.inbox_count = 3;
  sim::at(1, sim::send("before\r\n"));  // during the first wait: Session.TMP only
  sim::rule("scan\r", "3 messages\r\n1 Jane\r\nCommand: ", 5);
  sim::rule("print 1\r", "From: Jane\r\nHi\r\nCommand: ", 5);
  sim::rule("print 2\r", "Date: today\r\nFrom: Joe\r\nYo\r\nCommand: ", 5);
  // The third message stops for a page. The second CR at the end of the sent text answers it, and
  // what follows still belongs to the same message in mail.tmp.
  sim::rule("print 3\r", "From: Ann\r\nPress RETURN\r\n", 5);
  sim::rule("\r", "more\r\nCommand: ", 5);
  retrieve_new_mail();
  EXPECT_EQ(sim::sent(), "scan\rprint 1\rprint 2\rprint 3\r\r");
  const std::string mail =
      "3 messages\r\n1 Jane\r\nCommand: "
      "From: Jane\r\nHi\r\nCommand: "
      "Date: today\r\nFrom: Joe\r\nYo\r\nCommand: "
      "From: Ann\r\nPress RETURN\r\nmore\r\nCommand: ";
  EXPECT_EQ(file("mail.tmp"), mail + kClosing);
  // The session log gets everything mail.tmp gets, the closing text included, and also the line
  // that came before the scan.
  EXPECT_EQ(file("Session.TMP"), "before\r\n" + mail + kClosing);
  EXPECT_EQ(file("script.res"), "Put \"mail.tmp,\" before havemail\r\n");
  // The capture must have ended, or text received later would still go to mail.tmp.
  EXPECT_EQ(session.capture_file, nullptr);
  EXPECT_EQ(session.watch_carrier, 1);
  EXPECT_EQ(session.running, 1);
  EXPECT_EQ(session.inbox_count, 3);
}

TEST_F(NewMail, FaxLinesAreCountedInsteadOfShown) {
  session.inbox_has_mail = 1;
  session.inbox_count = 1;
  std::string fax = "From: Fax Gateway\r\nSubject:  KOR_FaxMail\r\n";
  for (int i = 0; i < 40; ++i) fax += "fax row\r\n";
  sim::rule("scan\r", "1 fax\r\nCommand: ", 5);
  sim::rule("print 1\r", fax + "Command: ", 5);
  retrieve_new_mail();
  std::string counter;
  // The subject's read shows 1, each of the 40 rows one more, the prompt the last.
  for (int n = 1; n <= 42; ++n) counter += "Receiving FAX line " + std::to_string(n) + "\r";
  const std::string& screen = sim::screen();
  EXPECT_EQ(screen.find("fax row"), std::string::npos);
  // Only the end of the screen is compared, since the summary and the lines up to the subject are
  // shown as usual before the counting starts.
  EXPECT_EQ(screen.substr(screen.size() - counter.size()), counter);
  EXPECT_NE(screen.find("Subject:  KOR_FaxMail\a\n\n"), std::string::npos);
  EXPECT_EQ(session.fax_line, 0);
  // The counter replaces the rows on the screen only; mail.tmp still receives them.
  EXPECT_NE(file("mail.tmp").find("fax row\r\n"), std::string::npos);
}

TEST_F(NewMail, MissingHeaderStopsTheRetrievalButClosesMailTmp) {
  session.inbox_has_mail = 1;
  session.inbox_count = 3;
  // There is no rule for "print 1", so the request meets silence instead of a "From:" line. That
  // aborts the session, and messages 2 and 3 are not asked for.
  sim::rule("scan\r", "Command: ", 5);
  retrieve_new_mail();
  EXPECT_EQ(sim::sent(), "scan\rprint 1\r");
  EXPECT_EQ(session.abort, 1);
  EXPECT_EQ(session.running, 0);
  EXPECT_EQ(file("mail.tmp"), std::string("Command: ") + kClosing);
  EXPECT_EQ(session.capture_file, nullptr);
}

TEST_F(NewMail, NothingHappensWithoutAnnouncedMail) {
  struct Case {
    int16_t has_mail, count;
  };
  // Both the flag and a count above zero are needed: the rows have the flag without a count, a
  // count without the flag, and a negative count.
  for (const Case c : {Case{1, 0}, Case{0, 2}, Case{1, -1}}) {
    start();
    session.inbox_has_mail = c.has_mail;
    session.inbox_count = c.count;
    retrieve_new_mail();
    EXPECT_EQ(sim::sent(), "");
    EXPECT_FALSE(testsupport::file_exists("mail.tmp"));
    EXPECT_EQ(file("script.res"), "");
    EXPECT_EQ(session.watch_carrier, 1);
    // No time has passed, so the retrieval returns before its first pause and not merely without
    // sending.
    EXPECT_EQ(sim::now(), 0u);
  }
}

TEST_F(NewMail, SecondRetrievalTruncatesMailTmp) {
  session.inbox_has_mail = 1;
  session.inbox_count = 1;
  sim::rule("scan\r", "first scan\r\nCommand: ", 5);
  sim::rule("print 1\r", "From: A\r\nCommand: ", 5);
  // Rules for the same request are used up in the order given, so the first retrieval takes the
  // first pair and the second one this pair.
  sim::rule("scan\r", "again\r\nCommand: ", 5);
  sim::rule("print 1\r", "From: B\r\nCommand: ", 5);
  retrieve_new_mail();
  retrieve_new_mail();
  // Nothing of "first scan" or "From: A" is left, and the closing text stands there once: the file
  // starts empty for each retrieval.
  EXPECT_EQ(file("mail.tmp"), std::string("again\r\nCommand: From: B\r\nCommand: ") + kClosing);
}

}  // namespace

namespace {

TEST_F(NewMail, AServiceThatNeverStopsSendingCannotHoldTheRetrieval) {
  session.inbox_has_mail = 1;
  session.inbox_count = 1;
  // The lines never pause and hold neither a prompt nor "From:". Reading the summary and waiting
  // for the header must each end by a bound of their own, and "print 1" goes out although the
  // summary never showed its prompt.
  sim::set_peer([](const sim::PeerEvent& e) {
    if (e.kind != sim::PeerEvent::tick) return;
    for (int i = 0; i < 20; ++i) sim::far_send("more of the same\r\n");
  });
  retrieve_new_mail();
  sim::set_peer(nullptr);
  EXPECT_EQ(sim::sent(), "scan\rprint 1\r");
  EXPECT_EQ(session.abort, 1);  // no "From:" came for the message
  EXPECT_EQ(session.capture_file, nullptr);
}

TEST_F(NewMail, AStopEndsTheRetrievalWithoutAskingForMore) {
  struct Case {
    const char* what;
    uint32_t stop_at;
    const char* sent;
  };
  // The scan goes out after two passes of 20 ticks, so tick 10 lies in the pause before it. Tick
  // 60 lies after it but before the summary, which takes another 30 ticks to come.
  const Case cases[] = {{"in the first pause", 10, ""}, {"while the scan is read", 60, "scan\r"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    session.inbox_has_mail = 1;
    session.inbox_count = 2;
    // The summary would announce two messages, but after either stop no "print" request may
    // follow.
    sim::always("scan\r", sim::send("1 From: a\r\n2 From: b\r\nCommand: "), 30);
    sim::at(c.stop_at, sim::stop_request());
    retrieve_new_mail();
    EXPECT_EQ(sim::sent(), c.sent);
    EXPECT_EQ(session.abort, 1);
    EXPECT_EQ(session.capture_file, nullptr);
  }
}

}  // namespace

namespace {

// A wait before the retrieval may leave the prompt marker of a ":" behind;
// the summary is read as fresh lines all the same.
TEST_F(NewMail, AMarkerLeftBeforeTheScanDoesNotCutTheSummaryShort) {
  session.inbox_has_mail = 1;
  session.inbox_count = 1;
  session.prompt_state = 1;
  // The summary's first line comes in two parts, 100 ticks apart.
  uint32_t scanned = 0;
  bool rest_sent = false;
  sim::set_peer([&](const sim::PeerEvent& e) {
    // The sent text equals "scan\r" only once the CR has gone out, so the first part of the
    // summary cannot come before the request is complete.
    if (e.kind == sim::PeerEvent::byte && scanned == 0 && sim::sent() == "scan\r") {
      scanned = e.now;
      sim::far_send("3 mess");
    } else if (e.kind == sim::PeerEvent::tick && scanned != 0 && !rest_sent &&
               e.now >= scanned + 100) {
      rest_sent = true;
      sim::far_send("ages\r\n1 Jane\r\nCommand: ");
    }
  });
  sim::rule("print 1\r", "From: Jane\r\nCommand: ", 5);
  retrieve_new_mail();
  sim::set_peer(nullptr);
  EXPECT_EQ(sim::sent(), "scan\rprint 1\r");
  ASSERT_EQ(sim::sent_ticks().size(), sim::sent().size());
  // "scan\r" takes the bytes 0 to 4, so byte 5 is the "p" of "print 1". Were the old marker still
  // in force, the silence after "3 mess" would pass for the end of the summary and this byte would
  // go out too early.
  EXPECT_GT(sim::sent_ticks()[5], scanned + 100);  // "print 1" waits for the summary's prompt
  EXPECT_EQ(file("mail.tmp"),
            std::string("3 messages\r\n1 Jane\r\nCommand: From: Jane\r\nCommand: ") + kClosing);
}

// The summary is watched as a message is: its pages are answered and a fax
// subject rings, but counts no lines of the first message.
TEST_F(NewMail, TheSummaryIsWatchedButItsFaxSubjectEndsAtTheFirstMessage) {
  session.inbox_has_mail = 1;
  session.inbox_count = 1;
  sim::rule("scan\r", "1 Fax Gateway\r\nSubject:  KOR_FaxMail\r\nPress RETURN\r\n", 5);
  sim::rule("\r", "Command: ", 5);
  // The message has several lines, so a fax count left over from the summary would show on the
  // screen as "Receiving FAX line".
  sim::rule("print 1\r", "From: Jane\r\nHi\r\nthere\r\nCommand: ", 5);
  retrieve_new_mail();
  // The second CR answers the page request inside the summary; only then does its prompt come and
  // the first message get asked for.
  EXPECT_EQ(sim::sent(), "scan\r\rprint 1\r");
  EXPECT_NE(sim::screen().find("Subject:  KOR_FaxMail\a"), std::string::npos);
  EXPECT_EQ(sim::screen().find("Receiving FAX line"), std::string::npos);
  EXPECT_EQ(session.fax_line, 0);
}

// The header may take up to 30 quiet passes of 40 ticks, and a message may
// fall silent for up to 12 of them between lines.
TEST_F(NewMail, TheHeaderMayTakeThirtyPassesAndAMessageTwelveBetweenLines) {
  session.inbox_has_mail = 1;
  session.inbox_count = 1;
  sim::rule("scan\r", "Command: ", 5);
  uint32_t asked = 0, headed = 0;
  bool header_sent = false, rest_sent = false;
  sim::set_peer([&](const sim::PeerEvent& e) {
    // The clock for the header starts when the whole request, with its CR, has been sent.
    if (e.kind == sim::PeerEvent::byte && asked == 0 && sim::sent() == "scan\rprint 1\r") {
      asked = e.now;
    } else if (e.kind == sim::PeerEvent::tick && asked != 0) {
      // 29 * 40 + 20 = 1180 ticks, the middle of the 30th pass, which runs from 1160 to 1200.
      if (!header_sent && e.now >= asked + 29 * 40 + 20) {  // in the 30th pass
        header_sent = true;
        headed = e.now;
        sim::far_send("From: Jane\r\n");
      } else if (header_sent && !rest_sent && e.now >= headed + 11 * 40 + 30) {  // the 12th
        rest_sent = true;
        sim::far_send("late line\r\nCommand: ");
      }
    }
  });
  retrieve_new_mail();
  sim::set_peer(nullptr);
  EXPECT_EQ(session.running, 1);
  // Both late parts are in the file, so neither silence was taken for a missing header or for the
  // end of the message.
  EXPECT_EQ(file("mail.tmp"),
            std::string("Command: From: Jane\r\nlate line\r\nCommand: ") + kClosing);
}

TEST_F(NewMail, TheScanIsSentAfterTwoQuietPasses) {
  session.inbox_has_mail = 1;
  session.inbox_count = 1;
  sim::rule("scan\r", "Command: ", 5);
  sim::rule("print 1\r", "From: Jane\r\nCommand: ", 5);
  retrieve_new_mail();
  ASSERT_FALSE(sim::sent_ticks().empty());
  EXPECT_GE(sim::sent_ticks().front(), 2 * 20u);  // two time passes of 20 ticks
}

}  // namespace
