// SPDX-License-Identifier: MIT
// Whole scripts on the simulated line: the bytes sent, script.res, timing.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kits/sim/sim_kit.h"
#include "sessionrun/session/line_bytes.h"
#include "sessionrun/session/session_state.h"
#include "tests/support/crc16.h"
#include "tests/support/session_fixture.h"

namespace {

using namespace std::string_literals;
using testsupport::file_exists;
using testsupport::front_end_args;
using testsupport::read_file;
using testsupport::run_sessionrun;
using testsupport::write_file;

const std::string kOk = "put \"OK,\" into feedback\r\n";
const std::string kAborted = "put \"aborted,\" into feedback\r\n";

class Script : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset(); }

  // Runs the script as the front end would start it; the exit code must be 0.
  void run(const std::string& script, int mode = 1) {
    write_file("script.bed", script);
    // A failed assertion leaves run only, not the calling test. An aborted script also exits with
    // 0, so failures have to be read from res.
    ASSERT_EQ(run_sessionrun(front_end_args(mode)), 0);
    res = read_file("script.res");
  }
  // Tick at which the first byte of `text` left, counted from the first byte
  // of `from` (both must have been sent).
  uint32_t ticks_between(const std::string& from, const std::string& text) {
    const std::size_t a = sim::sent().find(from);
    // Searching from a + 1 finds the first match after the starting text, even when the same bytes
    // were sent earlier: in the prompt test the second slash is measured from B, not the first
    // one.
    const std::size_t b = sim::sent().find(text, a == std::string::npos ? 0 : a + 1);
    EXPECT_NE(a, std::string::npos) << from;
    EXPECT_NE(b, std::string::npos) << text;
    if (a == std::string::npos || b == std::string::npos) return 0;
    return sim::sent_ticks()[b] - sim::sent_ticks()[a];
  }

  testsupport::ScratchDir dir;
  std::string res;
};

// The far end is silent until MAIL is sent, so the first a line has to ask for the prompt. The
// reply to scan carries the next prompt, which satisfies the second a line without another MAIL.
TEST_F(Script, FirstMailPromptAsksForTheMailMenuOnce) {
  sim::rule("MAIL\r", "\r\nMAIL> ", 2);
  sim::rule("scan\r", "\r\nMAIL> ", 2);
  run("a MAIL> scan\na MAIL> print 1\ne  \n");
  EXPECT_EQ(sim::sent(), "MAIL\rscan\rprint 1\r");
  EXPECT_EQ(res, kOk);
}

TEST_F(Script, SubjectPromptWaitsSixPassesOthersThirty) {
  // In a mail message a missing prompt skips to k; the s lines time it.
  run("s A\nj  \na Subject: hello\nk  \ns B\nj  \na To: bob\nk  \ns C\n");
  // The s suffix builds the string with its NUL bytes; a plain literal would be cut at the first
  // one.
  EXPECT_EQ(sim::sent(), "A\r/\r\0B\r/\r\0C\r"s);
  const uint32_t subject = ticks_between("A\r", "/\r");
  const uint32_t other = ticks_between("B\r", "/\r");
  // A pass is 40 ticks, with up to one extra tick allowed for each: 6 passes give 240 to 246, 30
  // passes give 1200 to 1230.
  EXPECT_GE(subject, 6u * 40);
  EXPECT_LE(subject, 6u * 40 + 6);
  EXPECT_GE(other, 30u * 40);
  EXPECT_LE(other, 30u * 40 + 30);
}

struct AnswerFailure {
  const char* name;
  int mode;
  std::string script;
  std::vector<std::pair<std::string, std::string>> rules;  // trigger, reply
  std::string sent;
  std::string res;
};

class AnswerFailures : public ::testing::TestWithParam<AnswerFailure> {
 protected:
  void SetUp() override { sim::reset(); }
  testsupport::ScratchDir dir;
};

TEST_P(AnswerFailures, StatementsAndBytes) {
  const AnswerFailure& c = GetParam();
  sim::set_local_time(14, 5);
  for (const auto& [trigger, reply] : c.rules) sim::rule(trigger, reply, 2);
  write_file("script.bed", c.script);
  ASSERT_EQ(run_sessionrun(front_end_args(c.mode)), 0);
  EXPECT_EQ(sim::sent(), c.sent);
  EXPECT_EQ(read_file("script.res"), c.res);
}

// What a missing prompt leads to depends on the lines before it. In the first mail case m ends the
// skipping without running, so "after" is sent; in the second, 1m does not end it and only k does.
// A forum retry sends the answer in capitals, a classified retry adds a hyphen. The \x1a literal
// is kept apart from "after" because a hex escape would take in the letter a.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerFailures,
    ::testing::Values(
        AnswerFailure{"MailSubjectInvalidUsername",
                      1,
                      "j  \na Subject: Hello\nm body.txt\ns after\nk  \n",
                      {},
                      "/\r\0after\r"s,
                      "logstat \"Failed\"\r\n"
                      "logger \"2:05 Mail Upload Failed - Invalid Username\"\r\n" +
                          kAborted},
        AnswerFailure{"MailSecondDialectSendsSub",
                      2,
                      "j  \na To: Bob\ns skipped\n1m x\ns skipped\nk  \ns after\n",
                      {},
                      "\x1a"
                      "after\r",
                      "logstat \"Failed\"\r\n"
                      "logger \"2:05 Mail Upload Failed - Cause Unknown\"\r\n" +
                          kAborted},
        AnswerFailure{"DatabaseStep",
                      1,
                      "3a Name: x\n3s skipped\ns runs\n3s runs too\n",
                      {},
                      "runs\rruns too\r",
                      "put \"Failed\" into fld \"status\"\r\n"
                      "logger \"2:05 Database Upload Failed\"\r\n" +
                          kAborted},
        AnswerFailure{"ForumRetryInUpperCase",
                      1,
                      "f x forum.cap 0\na Subject: Hello there\ne  \n",
                      {{"\r", "Subject: "}},
                      "\rHELLO THERE\r",
                      "logger \"2:05 Forum Message Accepted with Invalid Username\"\r\n" + kOk},
        AnswerFailure{"ForumRetryFails",
                      1,
                      "f x forum.cap 0\na Subject: Hello\ne  \n",
                      {},
                      "\r",
                      "logger \"2:05 Forum Upload Failed\"\r\n" + kAborted},
        AnswerFailure{"ClassifiedRetryWithHyphen",
                      1,
                      "o 12/01/90\na Subject: Car for sale\ne  \n",
                      {{"/\r", "Subject: "}},
                      "/\r\0Car for sale-\r"s,
                      "logger \"2:05 Classified Message Accepted with Altered Subject\"\r\n" + kOk},
        AnswerFailure{"ClassifiedRetryFails",
                      1,
                      "o 12/01/90\na Subject: Car\ne  \n",
                      {},
                      "/\r\0"s,
                      "logger \"2:05 Classified Upload Failed\"\r\n" + kAborted},
        AnswerFailure{
            "OtherwiseTheSessionStops", 1, "a Password: x\ns never\ne  \n", {}, "", kAborted}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Script, ExpectTextWithCommaRepliesToTheFirstLineHoldingTheWord) {
  sim::rule("go\r", "Enter your password please\r\n", 2);
  run("s go\nw password , secret\ne  \n");
  EXPECT_EQ(sim::sent(), "go\rsecret\r");
}

// The first line holds only part of the awaited text, so it must not match. The full line comes
// 100 ticks later and matches regardless of case.
TEST_F(Script, ExpectTextWithoutCommaAwaitsTheWholeRest) {
  sim::rule("go\r", "Welcome to\r\n", 2);
  sim::rule("", "Welcome to the net\r\n", 100);
  run("s go\nw welcome to the net\ns done\ne  \n");
  EXPECT_EQ(sim::sent(), "go\rdone\r");
  EXPECT_GE(ticks_between("go\r", "done\r"), 100u);
  EXPECT_EQ(res, kOk);
}

TEST_F(Script, ExpectTextSeesTheSecondDialect) {
  sim::rule("go\r", "Welcome to m/2 service\r\n", 2);
  run("s go\nw welcome\n1s first\n2s second\ne  \n");
  EXPECT_EQ(sim::sent(), "go\rsecond\r");
}

TEST_F(Script, ExpectTextForumReadsUntilSilence) {
  sim::rule("go\r", "1 FORUM>\r\n", 2);
  sim::rule("", "2 FORUM>\r\n", 200);
  run("s go\nw FORUM>\ns done\ne  \n");
  EXPECT_EQ(sim::sent(), "go\rdone\r");
  // The last line came 202 ticks in; then 12 silent passes of 40 ticks.
  EXPECT_GE(ticks_between("go\r", "done\r"), 202u + 12 * 40);
  EXPECT_LE(ticks_between("go\r", "done\r"), 202u + 13 * 40);
}

TEST_F(Script, ExpectTextMissingEndsTheCommandOnly) {
  run("w nothing\ns next\ne  \n");
  EXPECT_EQ(sim::sent(), "next\r");
  EXPECT_EQ(res, kOk);
}

TEST_F(Script, ExpectTextInADatabaseStepReportsEachEmptyRead) {
  // An empty read lasts 12 passes of 40 ticks, 480 in all. The reply comes after 972 ticks, past
  // two such reads, so the third finds it and exactly two failures are reported.
  sim::rule("go\r", "Ready\r\n", 2 + 2 * 12 * 40 + 10);
  run("s go\n3w Ready\ns done\ne  \n");
  EXPECT_EQ(sim::sent(), "go\rdone\r");
  EXPECT_EQ(res,
            "put \"Failed\" into fld \"status\"\r\n"
            "put \"Failed\" into fld \"status\"\r\n" +
                kOk);
}

TEST_F(Script, SendLineKeepsBlanksAndKnowsCr) {
  run("s two  words\ns cr\ns CR\ns  cR  \ne  \n");
  EXPECT_EQ(sim::sent(), "two  words\r\r\r\r");
}

TEST_F(Script, SendExpect) {
  sim::rule("scan\r", "3 messages waiting\r\n", 2);
  run("c scan messages waiting\nc again never\ns not sent\ne  \n");
  EXPECT_EQ(sim::sent(), "scan\ragain\r");
  EXPECT_EQ(res, kAborted);
}

// One count is 20 ticks. p 0 still waits one count, p 3 waits 60 ticks, and u waits as long as 60
// counts.
TEST_F(Script, PauseCounts) {
  run("s a\np 0\ns b\np 3\ns c\nu  \ns d\ne  \n");
  EXPECT_EQ(ticks_between("a\r", "b\r"), 20u);
  EXPECT_EQ(ticks_between("b\r", "c\r"), 60u);
  EXPECT_EQ(ticks_between("c\r", "d\r"), 1200u);
}

TEST_F(Script, EndMarkStopsTheScript) {
  run("s a\ne  \ns never\n");
  EXPECT_EQ(sim::sent(), "a\r");
  EXPECT_EQ(res, kOk);
}

// The e line is skipped as a command but still marks the session completed, so the run ends with
// kOk in spite of the mail failure logged first.
TEST_F(Script, EndMarkInsideASkippedBlockStillCompletes) {
  run("j  \na To: x\ne  \n");
  EXPECT_EQ(res,
            "logstat \"Failed\"\r\n"
            "logger \"12:00 Mail Upload Failed - Cause Unknown\"\r\n" +
                kOk);
}

TEST_F(Script, EscapeDuringAWaitAborts) {
  sim::key_at(200, kEsc);
  run("p 100\ns never\ne  \n");
  EXPECT_EQ(sim::sent(), "");
  EXPECT_EQ(res, kAborted);
  EXPECT_LT(sim::now(), 400u);
}

// The percent sign and the double blanks must survive, so the text cannot be used as a format
// string or rebuilt from its tokens. An h without text writes an empty line.
TEST_F(Script, WriteResultKeepsTheTextAsItIs) {
  run("h put \"50%s\"  into fld \"x\"\nh  \ne  \n");
  EXPECT_EQ(res, "put \"50%s\"  into fld \"x\"\r\n\r\n" + kOk);
}

TEST_F(Script, EndTextCapturesWhatArrivesThenSendsSub) {
  sim::rule("text\r", "echo one\r\necho two", 0);
  run("s text\nz  \ne  \n");
  EXPECT_EQ(sim::sent(), "text\r\x1a");
  EXPECT_EQ(read_file("Session.TMP"), "echo one\r\necho two");
  EXPECT_NE(sim::screen().find("echo one"), std::string::npos);
}

// A service that never stops sending holds the end of the text for a
// minute at most, also a minute in which the tick counter wraps.
TEST_F(Script, EndTextWaitsAMinuteAtMostForTheLineToFallQuiet) {
  for (const uint32_t t0 : {0u, UINT32_MAX - 500}) {
    SCOPED_TRACE(t0);
    sim::reset();
    sim::set_clock(t0);
    const std::string echo = "echo of a long text\r\necho of more\r\n";
    sim::rule("text\r", echo, 0);
    sim::set_peer([echo](const sim::PeerEvent& e) {
      if (e.kind == sim::PeerEvent::tick && sim::sent() == "text\r") sim::far_send(echo);
    });
    run("s text\nz  \ne  \n");
    sim::set_peer(nullptr);
    ASSERT_EQ(sim::sent(), "text\r\x1a");
    const uint32_t waited = sim::sent_ticks()[5] - sim::sent_ticks()[4];
    EXPECT_GE(waited, 1092u);
    EXPECT_LE(waited, 1092u + 2 * 20);
  }
}

// The keys are set for tick 3000 because the missing To: prompt alone takes about 1200 ticks; r
// must already be running to pass them on.
TEST_F(Script, StayOnlineHandsKeysToTheLineUntilEscape) {
  // An end mark inside a skipped block marks the user online without ending.
  for (const int16_t k : {'h', 'i', '\r', '\0'}) sim::key_at(3000, k);
  sim::key_at(3100, kEsc);
  run("j  \na To: x\ne  \nk  \nr  \ns never\n");
  EXPECT_EQ(sim::sent(), "/\r\0hi\r\0"s);
  EXPECT_EQ(session.abort, 1);
}

TEST_F(Script, DownloadWithoutOkStopsAndWritesNothing) {
  run("y Default some file\ns never\n");
  EXPECT_EQ(sim::sent(), "");
  EXPECT_EQ(res, kAborted);
  EXPECT_EQ(session.save_number, 0);
}

// A one-block XMODEM-CRC sender on the far end, started by "Ok" to "get".
void serve_one_block(const std::string& data) {
  // Static because the peer callback runs later, during the session, and captures nothing. They
  // outlive a call, so both are set afresh on entry.
  static int state = 0;
  static std::string block;
  state = 0;
  // Header of an XMODEM block: start byte, block number 1 and its complement fe. The data is
  // padded to 128 bytes, and the CRC covers only those, not the three header bytes.
  block = "\x01\x01\xfe" + data;
  block.resize(3 + 128, '\x1a');
  const uint16_t crc = testsupport::crc16(std::string_view(block).substr(3));
  block += static_cast<char>(crc >> 8);
  block += static_cast<char>(crc & 0xff);
  sim::rule("get\r", "Ok\r\n", 2);
  sim::set_peer([](const sim::PeerEvent& e) {
    if (e.kind != sim::PeerEvent::byte) return;
    if (state == 0 && e.value == 'C') {
      sim::far_send(block);
      state = 1;
    } else if (state == 1 && e.value == 0x06) {
      sim::far_send("\x04");
      state = 2;
    } else if (state == 2 && e.value == 0x06) {
      sim::far_send("\r\nTransfer complete\r\n");
      state = 3;
    }
  });
}

TEST_F(Script, LongDownloadDescriptionGivesWayToTheFileName) {
  serve_one_block("RATES");
  const std::string description(60, 'd');
  run("s get\ny Default " + description + "\ne  \n");
  ASSERT_TRUE(file_exists("SAV0001.BIN"));
  // The logged text holds 79 characters and the ending takes 40, so 39 of the 60 d's remain and
  // the file name is kept whole.
  const std::string logged =
      description.substr(0, 79 - 40) + " Database File Downloaded as SAV0001.BIN";
  ASSERT_EQ(logged.size(), 79u);
  EXPECT_EQ(res, "logger \"12:00 " + logged +
                     "\"\r\n"
                     "put \"Received as SAV0001.BIN\" into fld \"status\"\r\n" +
                     kOk);
}

TEST_F(Script, FailedDownloadOfANameTooLongForItsStatementsWritesNoCutName) {
  // The transfer refuses the name; a statement cut inside it would name a
  // file that was never asked for and leave its quote open.
  sim::rule("get\r", "Ok\r\n", 2);
  // Fifty characters do not fit, so the statements naming the file are left out altogether; the
  // 29-character name below fits and appears in full in both.
  const std::string name(50, 'n');
  run("s get\ny " + name + " the rates\n");
  EXPECT_EQ(res, "put \"Failed\" into fld \"status\"\r\n" + kAborted);

  sim::reset();
  sim::rule("get\r", "Ok\r\n", 2);
  const std::string fits(29, 'f');
  run("s get\ny " + fits + " the rates\n");
  EXPECT_EQ(res,
            "put \"Failed\" into fld \"status\"\r\n"
            "logger \"12:00 Database File Download " +
                fits +
                " FAILED\"\r\n"
                "Put the time & \"" +
                fits + " Failed,\" after dlist\r\n" + kAborted);
}

TEST_F(Script, TtyLoginSendsACarriageReturnOnly) {
  run("l TTY\ne  \n");
  EXPECT_EQ(sim::sent(), "\r");
  EXPECT_NE(sim::screen().find("Dialing...  (Attempting TTY login)\n"), std::string::npos);
}

// Only "TTY" as written is the keyboard login; "tty" is a modem command.
TEST_F(Script, TtyIsComparedWithCase) {
  run("l tty\ne  \n");
  EXPECT_EQ(sim::sent().rfind("tty\r", 0), 0u) << sim::sent();
  EXPECT_EQ(sim::screen().find("(Attempting TTY login)"), std::string::npos);
}

// A text is ended with "/" after one quiet pass, so that its last line has
// gone through the service first, and logged as sent.
TEST_F(Script, TextUploadEndsWithASlashAfterAQuietPass) {
  write_file("body.txt", "Hello there\r\n");
  run("m body.txt\ne  \n");
  EXPECT_EQ(sim::sent(), "Hello there\r/\r");
  EXPECT_GE(ticks_between("Hello there\r", "/\r"), 20u);
  EXPECT_NE(res.find("logstat \"Sent\"\r\n"), std::string::npos);
}

// Reaching "yes" shows that none of the earlier lines ended the script or sent a byte. The bare e
// is too short to count as an end mark, unlike e followed by two blanks.
TEST_F(Script, ShortLinesCommentsAndUnknownLettersDoNothing) {
  run("e\nrem s x\nREMARK\nq  \nB  \n   \ns yes\ne  \n");
  EXPECT_EQ(sim::sent(), "yes\r");
}

}  // namespace

namespace {

// A far end that never falls silent: a line every 10 ticks, for ever.
void flood_of_lines() {
  sim::set_peer([](const sim::PeerEvent& e) {
    if (e.kind == sim::PeerEvent::tick && e.now % 10 == 0) sim::far_send("more of the same\r\n");
  });
}

// A script that never waits: statements only, far more than can run before
// the stop comes.
std::string statements_only() {
  std::string script;
  for (int i = 0; i < 20000; ++i) script += "h put \"" + std::to_string(i) + "\" into x\n";
  return script;
}

TEST_F(Script, AStopRequestOrTheAbortKeyEndsEveryContext) {
  struct Case {
    const char* what;
    std::string script;
    void (*far)();
    const char* not_sent;  // what must not go out after the stop
  };
  const Case cases[] = {
      {"a pause", "p 1000\ne  \n", nullptr, ""},
      {"a text upload the far end stopped taking", "m msg.txt\ne  \n",
       [] { sim::at(1, sim::hold_tx(true)); }, "/\r"},
      {"a text upload longer than the wait for the stop", "m long.txt\ne  \n", nullptr, "/\r"},
      {"a forum that never ends", "f forum frm.txt 50\ne  \n", flood_of_lines, ""},
      {"a listing that never ends", "i 22-Dec-1986 13:05\ne  \n", flood_of_lines, ""},
      {"a w line on a busy line", "w never said\ne  \n", flood_of_lines, ""},
      {"r, online", "j  \na To: x\ne  \nk  \nr  \ne  \n", nullptr, ""},
      {"a script that never waits", statements_only(), nullptr, ""},
  };
  for (const Case& c : cases) {
    for (const bool request : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (request ? ", stop request" : ", ESC"));
      sim::reset();
      write_file("msg.txt", std::string(3000, 'w') + "\r\n");
      write_file("long.txt", std::string(60000, 'w') + "\r\n");
      if (c.far) c.far();
      constexpr uint32_t kStopAt = 500;
      if (request) {
        sim::at(kStopAt, sim::stop_request());
      } else {
        sim::key_at(kStopAt, kEsc);
      }
      run(c.script);
      EXPECT_LT(sim::now(), kStopAt + 100);
      ASSERT_GE(res.size(), kAborted.size());
      EXPECT_EQ(res.substr(res.size() - kAborted.size()), kAborted);
      EXPECT_EQ(res.find(kAborted), res.size() - kAborted.size());
      if (*c.not_sent != 0) {
        EXPECT_EQ(sim::sent().find(c.not_sent), std::string::npos);
        EXPECT_NE(res.find("logstat \"Failed\""), std::string::npos);
      }
      sim::set_peer(nullptr);
    }
  }
}

}  // namespace

namespace {

// No stop request comes here: each command must give up by itself on a line that is never silent,
// and the script must go on to "done" and end with kOk. Twenty lines arrive in every tick, so a
// command that waited for silence alone would never end.
TEST_F(Script, AFarEndThatNeverStopsSendingCannotHoldACommand) {
  struct Case {
    const char* what;
    const char* script;
    const char* sent;  // what the session sent, in the end
  };
  const Case cases[] = {
      {"a w line", "w never said\ns done\ne  \n", "done\r"},
      {"a forum", "f forum frm.txt 50\ns done\ne  \n", "done\r"},
      {"a listing", "i 22-Dec-1986 13:05\ns done\ne  \n", "done\r"},
      {"an end of text", "z  \ns done\ne  \n",
       "\x1a"
       "done\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    sim::set_peer([](const sim::PeerEvent& e) {
      if (e.kind != sim::PeerEvent::tick) return;
      for (int i = 0; i < 20; ++i) sim::far_send("more of the same\r\n");
    });
    run(c.script);
    sim::set_peer(nullptr);
    EXPECT_EQ(sim::sent(), c.sent);
    EXPECT_EQ(res, kOk);
  }
}

TEST_F(Script, ADatabaseStepWaitsForItsTextButNotForEver) {
  run("3w Ready\ns done\ne  \n");
  std::string failed;
  // Each empty read reports one failure and the command gives up after 30 of them, so the expected
  // text repeats the statement 30 times. The script then carries on.
  for (int i = 0; i < 30; ++i) failed += "put \"Failed\" into fld \"status\"\r\n";
  EXPECT_EQ(res, failed + kOk);
  EXPECT_EQ(sim::sent(), "done\r");
}

// Nobody presses ESC, so r has to notice the lost carrier. It must do so within 100 ticks and end
// the session without going on to the next line.
TEST_F(Script, StayOnlineEndsWhenTheLineIsGone) {
  sim::at(3000, sim::carrier(false));
  run("j  \na To: x\ne  \nk  \nr  \ns never\n");
  EXPECT_EQ(session.abort, 1);
  EXPECT_EQ(sim::sent().find("never"), std::string::npos);
  EXPECT_LT(sim::now(), 3100u);
}

}  // namespace
