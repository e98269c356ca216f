// SPDX-License-Identifier: MIT
// Whole sessions of the sessionrun program against hostsim: the demo's,
// a message with Linux line ends, a refused login, a modem that never
// connects, a line dropped during the new mail, a download cancelled by the
// far end, and an upload.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_harness.h"

namespace {

using e2e::read_file;

// The lines that take a session through dialling and login.
const char* const kLogin =
    "c ATZ OK\n"
    "l ATDT5551234\n"
    "v @\n"
    "a login: demo\n"
    "a Password: garden\n"
    "l  \n";

class WholeSession : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      std::printf("session directory kept: %s\n", run_.dir.c_str());
    } else {
      e2e::remove_run(run_);
    }
  }
  std::string file(const std::string& name) const { return read_file(run_.dir + "/" + name); }
  void run(const e2e::SessionSetup& setup) {
    run_ = e2e::run_session_on_line(setup);
    ASSERT_FALSE(run_.dir.empty());
    ASSERT_EQ(run_.exit_code, 0) << "sessionrun did not end normally";
    EXPECT_TRUE(run_.hostsim_ended) << "the line was not closed at the end";
  }
  e2e::SessionRun run_;
};

TEST_F(WholeSession, DemoLogsInFetchesMailSendsReadsForumPagesListingAndDownloads) {
  e2e::SessionSetup setup;
  setup.script = read_file(DEMO_DIR "/script.bed");
  setup.files = {{"message.txt", e2e::dos_text(read_file(DEMO_DIR "/message.txt"))}};
  run(setup);

  EXPECT_EQ(e2e::without_time_stamps(file("script.res")),
            "logger \"H:MM Online!\"\r\n"
            "Put \"mail.tmp,\" before havemail\r\n"
            "logstat \"Sent\"\r\n"
            "logger \"H:MM Garden planner Database File Downloaded as SAV0001.BIN\"\r\n"
            "put \"Received as SAV0001.BIN\" into fld \"status\"\r\n"
            "put \"OK,\" into feedback\r\n");

  // The new mail: the scan, the three messages (the fax paged twice), and
  // the two closing lines; Session.TMP holds the same bytes.
  const std::string mail = file("mail.tmp");
  EXPECT_EQ(mail, read_file(GOLDEN_DIR "/demo_mail.tmp"));
  const std::string session = file("Session.TMP");
  EXPECT_EQ(session.rfind("ATZ\r\n\r\nOK\r\nATDT5551234\r\n\r\nCONNECT 2400\r\n", 0), 0u);
  EXPECT_NE(session.find(mail), std::string::npos);

  // The message reached the service whole, re-flowed to the line width.
  const std::string outbox = file("spool/outbox.txt");
  EXPECT_EQ(outbox.rfind(
                "To: Bob Smith\nSubject: Garden club meeting\n\nDear Bob,\n\nThe garden club", 0),
            0u);
  EXPECT_NE(outbox.find("before the spring sale."), std::string::npos);
  EXPECT_NE(outbox.find("See you there,\nAnn\n--\n"), std::string::npos);

  // The forum's seven new messages, asked for as HIGH 7, in the capture.
  const std::string forum = file("garden.txt");
  EXPECT_EQ(forum.find("Message 50 of"), std::string::npos);
  size_t at = 0;
  for (int n = 51; n <= 57; ++n) {
    at = forum.find("Message " + std::to_string(n) + " of 57", at);
    ASSERT_NE(at, std::string::npos) << n;
  }
  EXPECT_NE(forum.find("Messages up to 50 are marked as read."), std::string::npos) << "HIGH 7";
  const std::string log = file("hostsim.log");

  // The listing was paged once ("n"), and the older page ended it.
  EXPECT_NE(log.find("page 2 of 3"), std::string::npos);
  EXPECT_EQ(log.find("page 3 of 3"), std::string::npos);

  // The download: 3000 bytes in 1K blocks, the last one padded.
  const std::string saved = file("SAV0001.BIN");
  ASSERT_EQ(saved.size(), 3072u);
  EXPECT_EQ(saved.substr(0, 3000), e2e::offered_pattern(3000));
  EXPECT_EQ(saved.substr(3000), std::string(72, '\x1A'));
  EXPECT_LT(run_.seconds, 60.0);
}

// The packaged message as a Linux editor writes it, LF alone ending each
// line: typed in line for line, as its DOS form is.
TEST_F(WholeSession, MessageWithLinuxLineEndsReachesTheServiceLineForLine) {
  e2e::SessionSetup setup;
  setup.scenario = "dial connect\n";
  setup.files = {{"message.txt", read_file(DEMO_DIR "/message.txt")}};
  setup.script = std::string(kLogin) +
                 "j mail\ns create\na To: Bob Smith\na Subject: Garden club meeting\n"
                 "w Text:\nm message.txt\na Send? yes\nk mail\ne end\n";
  run(setup);
  EXPECT_NE(file("script.res").find("logstat \"Sent\"\r\n"), std::string::npos);
  const std::string outbox = file("spool/outbox.txt");
  EXPECT_EQ(outbox.rfind(
                "To: Bob Smith\nSubject: Garden club meeting\n\nDear Bob,\n\nThe garden club", 0),
            0u);
  EXPECT_NE(outbox.find("before the spring sale."), std::string::npos);
  EXPECT_NE(outbox.find("\n\nSee you there,\nAnn\n--\n"), std::string::npos);
}

TEST_F(WholeSession, RefusedLoginAbortsWithoutGreeting) {
  e2e::SessionSetup setup;
  setup.scenario = "fault refuse-login\n";
  setup.script = std::string(kLogin) + "s scan\ne end\n";
  run(setup);
  EXPECT_EQ(file("script.res"), "put \"aborted,\" into feedback\r\n");
  EXPECT_NE(file("Session.TMP").find("Sorry, incorrect name or password."), std::string::npos);
  EXPECT_FALSE(e2e::file_exists(run_.dir + "/mail.tmp"));
  EXPECT_EQ(file("hostsim.log").find("< scan"), std::string::npos)
      << "no command may follow the refusal";
}

TEST_F(WholeSession, LineDroppedDuringNewMailClosesMailFileAndAborts) {
  e2e::SessionSetup setup;
  setup.scenario = e2e::builtin_scenario() + "fault drop-in-print 2\n";
  setup.script = std::string(kLogin) + "s scan\ne end\n";
  run(setup);
  EXPECT_EQ(e2e::without_time_stamps(file("script.res")),
            "logger \"H:MM Online!\"\r\n"
            "Put \"mail.tmp,\" before havemail\r\n"
            "put \"aborted,\" into feedback\r\n");
  // Everything up to the drop (the second message's header), then the
  // closing lines; the third message is never asked for.
  const std::string golden = read_file(GOLDEN_DIR "/demo_mail.tmp");
  const std::string before_drop = golden.substr(0, golden.find("Are you free"));
  EXPECT_EQ(file("mail.tmp"), before_drop + "\r\nCommand: FINI\r\n\r\nCommand: EXIT\r\n");
  EXPECT_LT(run_.seconds, 60.0);
}

TEST_F(WholeSession, DownloadCancelledByFarEndKeepsWholeBlocksAndReportsFailure) {
  e2e::SessionSetup setup;
  setup.scenario = "file GARDEN.ZIP size 5000\nfault cancel-download 1500\n";
  setup.script = std::string(kLogin) + "s download GARDEN.ZIP\ny Default Garden planner\ne end\n";
  run(setup);
  EXPECT_EQ(e2e::without_time_stamps(file("script.res")),
            "logger \"H:MM Online!\"\r\n"
            "put \"Failed\" into fld \"status\"\r\n"
            "logger \"H:MM Database File Download SAV0001.BIN FAILED\"\r\n"
            "Put the time & \"SAV0001.BIN Failed,\" after dlist\r\n"
            "put \"aborted,\" into feedback\r\n");
  // The first 1K block arrived whole before the cancel; it is kept.
  const std::string saved = file("SAV0001.BIN");
  EXPECT_EQ(saved, e2e::offered_pattern(1024));
  EXPECT_NE(file("hostsim.log").find("far end cancels"), std::string::npos);
}

TEST_F(WholeSession, UploadInOneKBlocksReachesTheService) {
  std::string report;
  for (int i = 0; report.size() < 2000; ++i)
    report += "Line " + std::to_string(i) + " of the report.\r\n";
  e2e::SessionSetup setup;
  setup.scenario = "dial connect\n";
  setup.files = {{"report.txt", report}};
  setup.script = std::string(kLogin) +
                 "s upload REPORT.TXT\nx report.txt put \"report.txt\" into uploaded\ne end\n";
  run(setup);
  EXPECT_EQ(e2e::without_time_stamps(file("script.res")),
            "logger \"H:MM Online!\"\r\n"
            "put \"report.txt\" into uploaded\r\n"
            "logstat \"Sent\"\r\n"
            "put \"OK,\" into feedback\r\n");
  const std::string received = file("spool/REPORT.TXT");
  ASSERT_GE(received.size(), report.size());
  EXPECT_EQ(received.substr(0, report.size()), report);
  EXPECT_EQ(received.size() % 1024, 0u) << "sent in 1K blocks";
  EXPECT_NE(file("hostsim.log").find("announced as text"), std::string::npos)
      << "a text file is announced as such";
}

}  // namespace
