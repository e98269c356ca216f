// SPDX-License-Identifier: MIT
// Whole sessions that download a database file and acknowledge it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kits/sim/sim_kit.h"
#include "tests/support/session_fixture.h"
#include "tests/support/xmodem_service.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::ScratchDir;
using testsupport::ServiceSender;

// Runs complete sessions in which a y line fetches a file, and checks the file, the bytes sent,
// their timing and script.res. run() writes the script into the current directory, so a ScratchDir
// must exist first, and the simulated service must be attached before the call. The exit code is 0
// for aborted sessions too; the feedback line in script.res tells the outcomes apart.
int run(const std::string& script) {
  testsupport::write_file("script.bed", script);
  return testsupport::run_sessionrun(testsupport::front_end_args());
}

constexpr char kAck = 0x06;

struct DownloadCase {
  const char* what;
  const char* arguments;  // of the y line
  const char* name;       // the file expected
  const char* logged;     // the logger text expected
};

TEST(DownloadSession, ReceivesAcknowledgesAndReports) {
  // The word Default asks for an automatic name, any other first word of several is the file name,
  // and a single word is taken as the description with an automatic name.
  const DownloadCase cases[] = {
      {"automatic name", "Default Weekly rates", "SAV0007.BIN",
       "Weekly rates Database File Downloaded as SAV0007.BIN"},
      {"named by the script", "rates.dat Weekly rates", "rates.dat",
       "Weekly rates Database File Downloaded as rates.dat"},
      {"description only", "Rates", "SAV0007.BIN", "Rates Database File Downloaded as SAV0007.BIN"},
  };
  for (const DownloadCase& c : cases) {
    sim::reset();
    ScratchDir dir;
    // The existing file moves the automatic name on to SAV0007.BIN; in the empty directory of the
    // failure test the number is 1.
    testsupport::write_file("SAV0006.BIN", "earlier");
    ServiceSender service;
    service.data = "RATE 7.25\r\n";
    // The callback holds service by reference, so service must outlive the run; its closing_at is
    // read afterwards.
    sim::set_peer([&](const sim::PeerEvent& e) { service.on(e); });
    ASSERT_EQ(run("s get rates\ny " + std::string(c.arguments) + "\ne  \n"), 0) << c.what;

    std::string expected = "RATE 7.25\r\n";
    // The transfer fills a block of 128 bytes with 0x1A, and the padding stays in the saved file:
    // 11 bytes of data and 117 of padding.
    expected.resize(128, '\x1a');
    EXPECT_EQ(read_file(c.name), expected) << c.what;
    EXPECT_EQ(read_file("SAV0006.BIN"), "earlier");
    // Start, ACK of the block, ACK of the EOT, then "/" once the service's
    // closing line has come.
    EXPECT_EQ(sim::sent(), std::string("get rates\rC") + kAck + kAck + "/\r") << c.what;
    const std::vector<uint32_t>& ticks = sim::sent_ticks();
    // There is one tick for each byte sent, so the last but one belongs to the "/" before the
    // final CR. It must not leave before the closing line and must follow within 80 ticks.
    EXPECT_GE(ticks[ticks.size() - 2], service.closing_at) << c.what;
    EXPECT_LT(ticks[ticks.size() - 2], service.closing_at + 80) << c.what;
    EXPECT_TRUE(read_file("Session.TMP").ends_with("Transfer complete\r\n")) << c.what;
    EXPECT_EQ(read_file("script.res"), "logger \"12:00 " + std::string(c.logged) +
                                           "\"\r\n"
                                           "put \"Received as " +
                                           c.name +
                                           "\" into fld \"status\"\r\n"
                                           "put \"OK,\" into feedback\r\n")
        << c.what;
  }
}

TEST(DownloadSession, FailedTransferIsCancelledAndReported) {
  sim::reset();
  ScratchDir dir;
  ServiceSender service;
  service.data = "RATE 7.25\r\n";
  service.refuse = true;
  sim::set_peer([&](const sim::PeerEvent& e) { service.on(e); });
  ASSERT_EQ(run("s get rates\ny Default Weekly rates\ns never\ne  \n"), 0);

  // Ctrl-X and a NUL answer the service; nothing runs after the failure.
  EXPECT_TRUE(sim::sent().ends_with(std::string("\x18\0", 2)));
  EXPECT_EQ(sim::sent().find("never"), std::string::npos);
  EXPECT_EQ(sim::sent().find("/\r"), std::string::npos);
  EXPECT_EQ(read_file("script.res"),
            "put \"Failed\" into fld \"status\"\r\n"
            "logger \"12:00 Database File Download SAV0001.BIN FAILED\"\r\n"
            "Put the time & \"SAV0001.BIN Failed,\" after dlist\r\n"
            "put \"aborted,\" into feedback\r\n");
}

TEST(DownloadSession, NoOkStopsTheSessionWithoutATransfer) {
  sim::reset();
  ScratchDir dir;
  // No peer is attached, so the service stays silent. The session ends before it creates a file or
  // writes any status or logger statement.
  ASSERT_EQ(run("s get rates\ny Default Weekly rates\ns never\ne  \n"), 0);
  EXPECT_EQ(sim::sent(), "get rates\r");
  EXPECT_FALSE(file_exists("SAV0001.BIN"));
  EXPECT_EQ(read_file("script.res"), "put \"aborted,\" into feedback\r\n");
}

}  // namespace
