// SPDX-License-Identifier: MIT
// The upload (x) and download (y) commands in whole scripts on the
// simulated line: what the service sees, and the statements in script.res.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "kits/serial/line_trace.h"
#include "kits/sim/sim_kit.h"
#include "tests/link/xmodem_peers.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::ScratchDir;
using testsupport::write_file;

const std::string kCancel = std::string(10, '\x18') + std::string(10, '\x08');
const std::string kEtxNul3("\x03\0\x03\0\x03\0", 6);
const std::string kCanNul("\x18\0", 2);

int run(const std::string& script, int mode) {
  write_file("script.bed", script);
  return testsupport::run_sessionrun(testsupport::front_end_args(mode));
}

// The service speaks once the session has started up (and emptied the
// port's buffers): in the first dialect it asks whether the file is text
// and says "Ok" to the answer; its receiver then keeps sending its start
// character every three seconds until the first block comes.
constexpr uint32_t kAfterStartUp = 40;

void service_asks_text(const std::string& answer) {
  sim::rule("", "\r\nIs this a text file (Y/N)? ", kAfterStartUp);
  sim::rule(answer + "\r", "\r\nOk, begin\r\n", 3);
}

class UploadScript : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
  ScratchDir dir;
};

TEST_F(UploadScript, TextFileInTheFirstDialectIsSentWith1kBlocks) {
  const std::string text = "Quarterly figures\r\n" + std::string(1500, 'x');
  write_file("report.txt", text);
  peers::Receiver rx(true);
  rx.start_every("K", 100, 55);
  rx.attach();
  service_asks_text("Y");
  ASSERT_EQ(run("x report.txt put \"Sending\" into fld \"status\"\ne  \n", 1), 0);
  EXPECT_EQ(rx.file, peers::Sender::padded(text, true));
  EXPECT_EQ(rx.frames.front().kind, 0x02);
  EXPECT_TRUE(sim::sent().starts_with("Y\r"));
  EXPECT_EQ(read_file("script.res"),
            "put \"Sending\" into fld \"status\"\r\n"
            "logstat \"Sent\"\r\n"
            "put \"OK,\" into feedback\r\n");
}

// The trace follows a transfer block by block: the bytes so far of the
// file's total and the rate, then the final size and time.
TEST_F(UploadScript, TheTraceShowsTheProgressAndTheFinalSize) {
  const std::string text = "Quarterly figures\r\n" + std::string(1500, 'x');  // 1519 bytes
  write_file("report.txt", text);
  peers::Receiver rx(true);
  rx.start_every("K", 100, 55);
  rx.attach();
  service_asks_text("Y");
  sim::set_tx_rate(24);
  write_file("script.bed", "x report.txt h\ne  \n");
  std::vector<std::string> args = testsupport::front_end_args(1);
  const std::string trace_path = dir.path() + ".trace";
  args.insert(args.begin(), {"--trace", trace_path});
  ASSERT_EQ(testsupport::run_sessionrun(args), 0);
  line_trace_close();
  const std::string trace = read_file(trace_path);
  unlink(trace_path.c_str());
  ASSERT_EQ(rx.file, peers::Sender::padded(text, true));
  // One 1K block, then 128-byte blocks once at most 896 bytes remain.
  const std::vector<std::string> in_order = {
      " transfer Sending block 1   Errors: 0, 1024 of 1519 bytes, ",
      " transfer Sending block 2   Errors: 0, 1152 of 1519 bytes, ",
      " transfer Sending block 5   Errors: 0, 1519 of 1519 bytes, ",
      " transfer 1519 bytes sent in ",
      " transfer done",
  };
  std::size_t at = 0;
  for (const std::string& entry : in_order) {
    const std::size_t found = trace.find(entry, at);
    ASSERT_NE(found, std::string::npos) << entry << "\n" << trace;
    at = found;
  }
  EXPECT_NE(trace.find(" bytes/s (", trace.find("Sending block 2")), std::string::npos) << trace;
}

TEST_F(UploadScript, BinaryFileIsAnsweredNo) {
  write_file("data.bin", std::string("\x01\x02\x03", 3));
  peers::Receiver rx(true);
  rx.start_every("K", 100, 55);
  rx.attach();
  service_asks_text("N");
  ASSERT_EQ(run("x data.bin h\ne  \n", 1), 0);
  EXPECT_TRUE(sim::sent().starts_with("N\r"));
  EXPECT_EQ(rx.file, peers::Sender::padded(std::string("\x01\x02\x03", 3), true));
}

// A failed send in the first dialect: the sender's cancel sequence, then
// ETX NUL three times; inside a mail message the rest of it is skipped and
// two SUB end it.
TEST_F(UploadScript, FailureInTheFirstDialect) {
  for (const bool mail : {false, true}) {
    SCOPED_TRACE(mail);
    sim::reset();
    ScratchDir inner;
    write_file("report.txt", "hello\r\n");
    peers::Receiver rx(true);
    rx.start_every("\x18\x18", 100, 55);
    rx.attach();
    service_asks_text("Y");
    const std::string script = std::string(mail ? "j  \n" : "") +
                               "x report.txt put \"Sending\" into fld \"status\"\n"
                               "s skipped in a failed message\n" +
                               (mail ? "k  \n" : "") + "e  \n";
    ASSERT_EQ(run(script, 1), 0);
    const std::string tail = kCancel + kEtxNul3 + (mail ? "\x1a\x1a" : "");
    const std::string& sent = sim::sent();
    ASSERT_NE(sent.find(tail), std::string::npos) << testing::PrintToString(sent);
    EXPECT_EQ(sent.find("skipped") != std::string::npos, !mail);
    EXPECT_EQ(read_file("script.res"),
              "put \"Sending\" into fld \"status\"\r\n"
              "logstat \"Failed\"\r\n"
              "put \"OK,\" into feedback\r\n");
  }
}

TEST_F(UploadScript, SecondDialectSendsWithoutQuestionAndCancelsWithCanNul) {
  write_file("data.bin", peers::pattern(300));
  peers::Receiver rx(false);
  rx.start_every("\x15", kAfterStartUp, 55);
  rx.attach();
  ASSERT_EQ(run("x data.bin h\ne  \n", 2), 0);
  EXPECT_EQ(rx.file, peers::Sender::padded(peers::pattern(300), false));
  EXPECT_EQ(rx.frames.front().kind, 0x01);  // XMODEM with the checksum
  EXPECT_EQ(read_file("script.res"), "h\r\nlogstat \"Sent\"\r\nput \"OK,\" into feedback\r\n");

  sim::reset();
  ASSERT_EQ(run("x absent.bin h\ne  \n", 2), 0);
  EXPECT_EQ(sim::sent(), kCancel + kCanNul);
  EXPECT_EQ(read_file("script.res"), "h\r\nlogstat \"Failed\"\r\nput \"OK,\" into feedback\r\n");
}

class DownloadScript : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
  ScratchDir dir;
};

// Both transfer types: the file arrives whole, "/" and CR acknowledge it,
// and the next automatic number follows the ones already there.
TEST_F(DownloadScript, FileArrivesAndIsAcknowledged) {
  struct Case {
    int mode;
    bool long_blocks;
  };
  for (const Case c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.mode);
    sim::reset();
    ScratchDir inner;
    write_file("SAV0003.BIN", "earlier");
    const std::string data = peers::pattern(5000);
    peers::Sender tx(data, c.long_blocks);
    tx.attach();
    sim::rule("", "\r\nOk, sending RATES\r\n", kAfterStartUp);
    ASSERT_EQ(run("y Default Weekly rates\ne  \n", c.mode), 0);
    EXPECT_EQ(read_file("SAV0004.BIN"), peers::Sender::padded(data, c.long_blocks));
    EXPECT_EQ(read_file("SAV0003.BIN"), "earlier");
    EXPECT_TRUE(sim::sent().ends_with("\x06/\r"));
    EXPECT_EQ(read_file("script.res"),
              "logger \"12:00 Weekly rates Database File Downloaded as SAV0004.BIN\"\r\n"
              "put \"Received as SAV0004.BIN\" into fld \"status\"\r\n"
              "put \"OK,\" into feedback\r\n");
  }
}

TEST_F(DownloadScript, NameTooLongIsRefusedAndReported) {
  const std::string name(34, 'n');
  sim::rule("", "\r\nOk, sending\r\n", kAfterStartUp);
  ASSERT_EQ(run("y " + name + " Rates\ns never\ne  \n", 1), 0);
  EXPECT_FALSE(file_exists(name));
  EXPECT_FALSE(file_exists(name.substr(0, 29)));
  EXPECT_EQ(sim::sent(), kCanNul);
  EXPECT_EQ(read_file("script.res"),
            "put \"Failed\" into fld \"status\"\r\n"
            "logger \"12:00 Database File Download " +
                name +
                " FAILED\"\r\n"
                "Put the time & \"" +
                name +
                " Failed,\" after dlist\r\n"
                "put \"aborted,\" into feedback\r\n");
}

// A stop request (SIGINT, SIGTERM, SIGHUP) in the middle of a transfer: the
// transfer is cancelled and reported failed as the command reports any
// failure, and the session then ends as after ESC, with the rest of the
// script left undone.
TEST(StopRequest, EndsATransferAndThenTheSession) {
  struct Case {
    const char* name;
    bool upload;
    std::string tail;  // what the line carries after the request
    std::string result;
  };
  const std::vector<Case> cases = {
      {"upload", true, kCancel + kEtxNul3,
       "put \"Sending\" into fld \"status\"\r\n"
       "logstat \"Failed\"\r\n"
       "put \"aborted,\" into feedback\r\n"},
      {"download", false, kCancel + kCanNul,
       "put \"Failed\" into fld \"status\"\r\n"
       "logger \"12:00 Database File Download SAV0001.BIN FAILED\"\r\n"
       "Put the time & \"SAV0001.BIN Failed,\" after dlist\r\n"
       "put \"aborted,\" into feedback\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    ScratchDir dir;
    const std::string data = peers::pattern(20 * 1024);
    peers::Receiver rx(true);
    peers::Sender tx(data, true);
    std::string script;
    if (c.upload) {
      write_file("report.txt", std::string(20 * 1024, 'x'));
      rx.start_every("K", 100, 55);
      rx.attach();
      service_asks_text("Y");
      sim::rule("\x02\x03\xfc", sim::stop_request());  // block 3 goes out
      script = "x report.txt put \"Sending\" into fld \"status\"\n";
    } else {
      tx.attach();
      sim::rule("", "\r\nOk, sending RATES\r\n", kAfterStartUp);
      sim::rule("\x06\x06\x06", sim::stop_request());  // block 3 taken
      script = "y Default Weekly rates\n";
    }
    ASSERT_EQ(run(script + "s never sent\ne  \n", 1), 0);
    const std::string& sent = sim::sent();
    EXPECT_NE(sent.find(c.tail), std::string::npos) << testing::PrintToString(sent);
    EXPECT_EQ(sent.find("never"), std::string::npos);
    EXPECT_EQ(read_file("script.res"), c.result);
    if (c.upload) {
      EXPECT_EQ(rx.frames.size(), 3u);
    } else {
      EXPECT_TRUE(tx.cancelled);
    }
  }
}

}  // namespace
