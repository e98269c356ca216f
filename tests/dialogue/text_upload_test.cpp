// SPDX-License-Identifier: MIT
// The text upload: the exact lines on the line, and its pacing.
#include "sessionrun/dialogue/text_upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/dialogue/dialogue_fixture.h"

namespace {

using Upload = DialogueTest;

std::string words(int n, const char* word) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += word;
  }
  return s;
}

TEST_F(Upload, LinesOnTheLine) {
  const std::string x100(100, 'x');
  const std::string line120 = words(17, "abcdef") + " a";  // 120 characters
  struct Case {
    const char* what;
    int16_t mail_upload;
    std::string file;
    std::string sent;
  };
  const Case cases[] = {
      {"100 letters without blanks", 1, x100 + "\r\nnext line\r\n",
       std::string(78, 'x') + "\r" + std::string(22, 'x') + " next line\r\r"},
      {"leading full stops", 0, ".signature\r\n.\r\nend\r\n", " .signature\r .\rend\r"},
      {"short lines one to one", 0, std::string("one\r\n\r\n").append(74, 'y') + "\r\nlast\r\n",
       std::string("one\r\r").append(74, 'y') + "\rlast\r"},
      {"120 characters of short words", 0, line120 + "\r\nend\r\n\r\n",
       words(10, "abcdef") + "\r" + line120.substr(70) + " end\r\r\r"},
      {"blank at width + 1", 0, std::string(74, 'z') + " next\r\n",
       std::string(74, 'z') + " \rnext\r"},
      {"width 77 keeps 78 with a break point late", 1, words(11, "abcdef") + " abcdefghijk\r\n",
       words(11, "abcdef") + "\rabcdefghijk\r"},
      {"Ctrl-Z ends the text", 0, "one\r\ntwo\x1Athree\r\n", "one\rtwo\r"},
      {"last line without line end", 0, "first\r\nno end", "first\rno end\r"},
      {"NUL ignored, high bytes kept", 0, std::string("a\0b\xE9\r\nc\r\n", 9), "ab\xE9\rc\r"},
      // A NUL between the CR and the LF of one line end is ignored, the CR kept in mind.
      {"CR NUL LF is one line end", 0, std::string("one\r\0\ntwo\r\n", 10), "one\rtwo\r"},
      // A lone LF ends a line as CR does; CR LF stays one line end.
      {"Linux line ends", 0, "Dear Bob,\n\nThe garden club\nAnn\n",
       "Dear Bob,\r\rThe garden club\rAnn\r"},
      {"CR LF, CR, LF and CR LF LF mixed", 0, "a\r\nb\rc\nd\r\n\ne\r\n", "a\rb\rc\rd\r\re\r"},
      {"100 letters without blanks, LF ends", 1, x100 + "\nnext line\n",
       std::string(78, 'x') + "\r" + std::string(22, 'x') + " next line\r\r"},
      {"wrap that takes every character", 1, std::string(78, 'w') + "\r\nmore\r\n",
       std::string(78, 'w') + "\r more\r\r"},
      {"empty file", 0, "", ""},
  };
  for (const Case& c : cases) {
    start();
    session.mail_upload = c.mail_upload;
    testsupport::write_file("msg.txt", c.file);
    EXPECT_EQ(upload_text_file("msg.txt"), 0) << c.what;
    EXPECT_EQ(sim::sent(), c.sent) << c.what;
    EXPECT_EQ(session.upload_file, nullptr) << c.what;
    EXPECT_EQ(session.running, 1) << c.what;
  }
}

TEST_F(Upload, MissingFileIsReportedAndNothingSent) {
  EXPECT_EQ(upload_text_file("nofile.txt"), 1);
  EXPECT_EQ(sim::screen(), "\nCan not open text file nofile.txt\n");
  EXPECT_EQ(sim::sent(), "");
}

TEST_F(Upload, UnreadableFileIsNotReportedAsSent) {
  // A directory opens for reading but its first read fails.
  std::filesystem::create_directory("msgdir");
  EXPECT_EQ(upload_text_file("msgdir"), 1);
  EXPECT_EQ(sim::screen(), "\nCan not read text file msgdir\n");
  EXPECT_EQ(sim::sent(), "");
  EXPECT_EQ(session.upload_file, nullptr);
}

TEST_F(Upload, OnlyARegularFileIsAText) {
  ASSERT_EQ(mkfifo("fifo.txt", 0600), 0);          // would block the open
  ASSERT_EQ(symlink("/dev/zero", "zero.txt"), 0);  // would never end
  for (const char* name : {"fifo.txt", "zero.txt"}) {
    start();
    EXPECT_EQ(upload_text_file(name), 1) << name;
    EXPECT_EQ(sim::screen(), "\nCan not open text file " + std::string(name) + "\n");
    EXPECT_EQ(sim::sent(), "");
  }
}

TEST_F(Upload, EachLineIsFollowedByItsPause) {
  testsupport::write_file("msg.txt", "ab\r\ncd\r\n");
  EXPECT_EQ(upload_text_file("msg.txt"), 0);
  ASSERT_EQ(sim::sent(), "ab\rcd\r");
  const std::vector<uint32_t>& t = sim::sent_ticks();
  EXPECT_GE(t[0], 18u);  // about a second before the first byte
  // CR, then 2 ticks; the CR's round and the LF's round each add 1.
  EXPECT_EQ(t[3] - t[2], 4u);
}

TEST_F(Upload, NoByteIsTakenWhileMoreThan16WaitToBeSent) {
  sim::set_tx_rate(1);
  std::string text;
  for (int i = 0; i < 20; ++i) text += std::string(60, static_cast<char>('a' + i)) + "\r\n";
  testsupport::write_file("msg.txt", text);
  EXPECT_EQ(upload_text_file("msg.txt"), 0);
  // A line goes out in one go, so at most 16 bytes plus one line are queued.
  EXPECT_LE(sim::tx_high_water(), 16u + 61u);
  EXPECT_GE(sim::tx_high_water(), 61u);
  // On return only the last line and at most 16 bytes before it still wait.
  EXPECT_GT(sim::sent().size(), 19u * 61 - 16);
  while (port_query(1, kQueryTxEmpty) == 0) ticks_wait(1);
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += std::string(60, static_cast<char>('a' + i)) + "\r";
  EXPECT_EQ(sim::sent(), expected);
}

TEST_F(Upload, SixteenWaitingBytesStillLetTheFileGoOn) {
  struct Case {
    std::size_t queued;  // still waiting when the opening second is over
    uint32_t done;       // tick at which the upload returns
  };
  // 18 ticks, the line "x" and its 2 + 1 + 1 ticks; one tick more when a
  // byte must leave first.
  for (const Case c : {Case{16, 22}, Case{17, 23}}) {
    start();
    sim::set_tx_rate(1);  // one byte leaves at tick 0, one more every tick
    port_puts(1, std::string(c.queued + 19, '#').c_str(), -1);
    testsupport::write_file("msg.txt", "x\r\n");
    EXPECT_EQ(upload_text_file("msg.txt"), 0) << c.queued;
    EXPECT_EQ(sim::now(), c.done) << c.queued;
  }
}

TEST_F(Upload, OnAFastLineALineCostsOnlyItsPauses) {
  sim::set_tx_rate(53);  // about 9600 bits per second
  std::string text;
  for (int i = 0; i < 40; ++i) text += std::string(60, 'q') + "\r\n";
  testsupport::write_file("msg.txt", text);
  EXPECT_EQ(upload_text_file("msg.txt"), 0);
  // The first second, then 2 + 1 + 1 ticks per line: reading the file
  // must not add idle ticks of its own.
  EXPECT_LE(sim::now(), 18u + 40u * 4u + 2u);
}

TEST_F(Upload, HeldTransmitterStopsTheFileUntilClear) {
  struct Case {
    const char* what;
    sim::Action hold, release;
    bool flow;
  };
  const Case cases[] = {
      {"held transmitter", sim::hold_tx(true), sim::hold_tx(false), false},
      {"CTS low", sim::cts(false), sim::cts(true), true},
      {"XOFF", sim::xoff(true), sim::xoff(false), false},
  };
  for (const Case& c : cases) {
    start();
    if (c.flow) port_set_flow(1, 30, 70, 1, 1);
    std::string text, expected;
    for (int i = 0; i < 30; ++i) {
      text += "line " + std::to_string(i) + "\r\n";
      expected += "line " + std::to_string(i) + "\r";
    }
    testsupport::write_file("msg.txt", text);
    sim::at(40, c.hold);
    sim::at(400, c.release);
    EXPECT_EQ(upload_text_file("msg.txt"), 0) << c.what;
    while (port_query(1, kQueryTxEmpty) == 0) ticks_wait(1);
    EXPECT_EQ(sim::sent(), expected) << c.what;
    // Nothing went out while held beyond what was queued when it began.
    std::size_t during = 0;
    for (uint32_t t : sim::sent_ticks()) during += (t > 41 && t < 400) ? 1 : 0;
    EXPECT_EQ(during, 0u) << c.what;
    EXPECT_TRUE(sim::has_event("flow_signal 3")) << c.what;
  }
}

TEST_F(Upload, LostCarrierEndsTheUploadAsFailed) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "line " + std::to_string(i) + "\r\n";
  testsupport::write_file("msg.txt", text);
  sim::at(60, sim::carrier(false));
  EXPECT_EQ(upload_text_file("msg.txt"), 1);
  EXPECT_EQ(session.abort, 1);
  EXPECT_EQ(session.running, 0);
  EXPECT_EQ(session.upload_file, nullptr);
  EXPECT_LT(sim::sent().size(), text.size() / 2);
  EXPECT_EQ(text.rfind(sim::sent().substr(0, 7), 0), 0u);
}

TEST_F(Upload, StopsAfter65000Lines) {
  std::string text;
  for (int i = 0; i < 65003; ++i) text += "\r";
  testsupport::write_file("msg.txt", text + "tail\r");
  EXPECT_EQ(upload_text_file("msg.txt"), 0);
  EXPECT_EQ(sim::sent(), std::string(65000, '\r'));
}

}  // namespace

namespace {

// Also a minute in which the tick counter wraps.
TEST_F(Upload, AFarEndThatStopsTakingBytesEndsTheUploadAfterAMinute) {
  const sim::Action holds[] = {sim::hold_tx(true), sim::cts(false), sim::xoff(true)};
  for (const uint32_t t0 : {0u, UINT32_MAX - 600}) {
    for (const sim::Action& hold : holds) {
      SCOPED_TRACE(t0);
      start();
      sim::set_clock(t0);
      port_set_flow(1, 30, 70, 1, 1);
      testsupport::write_file("msg.txt", std::string(5000, 'a') + "\r\n");
      sim::at(t0 + 100, hold);
      EXPECT_EQ(upload_text_file("msg.txt"), kUploadCut);
      EXPECT_EQ(session.running, 0);
      EXPECT_EQ(session.abort, 1);
      EXPECT_EQ(session.upload_file, nullptr);
      const uint32_t ticks = sim::now() - t0;
      EXPECT_GE(ticks, 1092u + 80u);         // the last byte went shortly before the hold
      EXPECT_LE(ticks, 100u + 1092u + 40u);  // one held round's sleep at most
    }
  }
}

}  // namespace
