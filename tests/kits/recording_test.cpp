// SPDX-License-Identifier: MIT
// The recording (--record): what the writer keeps of the bytes, the modem
// lines and the script marks, the secrets it hides by the trace's rule, its
// size bound, and the reader's refusals of whatever is not a whole
// recording of this version.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "kits/serial/line_record.h"
#include "kits/serial/line_secrets.h"
#include "kits/serial/line_trace.h"
#include "kits/serial/recording_read.h"
#include "kits/sim/sim_kit.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::read_file;
using testsupport::ScratchDir;
using testsupport::write_file;

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
void tx(std::string_view s) { line_trace_tx(bytes_of(s)); }
void rx(std::string_view s) { line_trace_rx(bytes_of(s)); }

// The records as "kind text" lines, times left out.
std::string summary(const Recording& r) {
  std::string out;
  for (const RecordEvent& e : r.events) {
    switch (e.kind) {
      case RecordKind::tx: out += "tx " + e.text; break;
      case RecordKind::rx: out += "rx " + e.text; break;
      case RecordKind::tx_secret: out += "tx-secret " + std::to_string(e.number); break;
      case RecordKind::rx_secret: out += "rx-secret " + std::to_string(e.number); break;
      case RecordKind::modem: out += "modem " + e.text + " " + std::to_string(e.number); break;
      case RecordKind::line: out += "line " + std::to_string(e.number) + " " + e.text; break;
    }
    out += "|";
  }
  return out;
}

// A login with a secret given by the script, one asked for by the far end
// and echoed, a byte held back because it may begin a secret, and a
// transfer that happens to hold the secret's bytes.
std::string record_a_login() {
  secrets_reset();
  EXPECT_EQ(line_record_open_file("rec.txt"), 0);
  line_trace_modem("DTR", 1);
  line_trace_modem("DTR", 1);  // no change: not recorded again
  line_record_line_number(4);
  line_trace_note("script", "a login: demo -> answer");
  rx("Please login: ");
  tx("demo\r");
  line_record_line_number(5);
  secret_add_text("garden");
  line_trace_note("script", "a Password: * -> answer");
  tx("garden\r");
  rx("\r\nPassword? ");
  tx("hunter2\r");
  rx("hunter2\r\n");  // the far end's echo of the typed secret
  tx("g");            // may begin "garden": held, and what follows waits behind it
  rx("OK\r\n");
  tx("o\r");
  line_trace_summarise(1);
  rx("\x01garden\xff");
  line_trace_summarise(0);
  line_trace_modem("DCD", 0);
  line_record_close();
  return read_file("rec.txt");
}

TEST(Recording, KeepsBothDirectionsInOrderAndHidesSecretsByTheTraceRule) {
  sim::reset();
  ScratchDir dir;
  const std::string file = record_a_login();
  struct stat st {};
  ASSERT_EQ(stat("rec.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Recording r;
  std::string why;
  ASSERT_TRUE(read_recording(file, r, why)) << why << "\n" << file;
  EXPECT_FALSE(r.cut);
  EXPECT_EQ(summary(r),
            "modem DTR 1|line 4 a login: demo|rx Please login: |tx demo\r|"
            "line 5 a Password: *|tx-secret 6|tx \r|rx \r\n|rx Password? |tx-secret 7|tx \r|"
            "rx-secret 7|rx \r\n|tx g|rx OK\r\n|tx o\r|rx \x01garden\xff|modem DCD 0|");
  // The secrets' bytes are nowhere outside the transfer.
  EXPECT_EQ(file.find("hunter2"), std::string::npos);
  EXPECT_EQ(file.find("garden"), file.rfind("garden"));
  EXPECT_EQ(file.rfind("sessionrun recording 1\n", 0), 0u);
}

TEST(Recording, AnExistingFileIsNeverReplaced) {
  sim::reset();
  ScratchDir dir;
  write_file("rec.txt", "keep me");
  EXPECT_EQ(line_record_open_file("rec.txt"), -EEXIST);
  EXPECT_EQ(line_record_active(), 0);
  EXPECT_EQ(read_file("rec.txt"), "keep me");
  EXPECT_LT(line_record_open_file("no/such/dir/rec.txt"), 0);
}

TEST(Recording, ACutRecordingSaysSoAndReadsUpToItsBound) {
  sim::reset();
  ScratchDir dir;
  ASSERT_EQ(line_record_open_file("rec.txt"), 0);
  line_record_limit(600);
  for (int i = 0; i < 100; ++i) rx("line " + std::to_string(i) + "\r\n");
  line_record_close();
  const std::string file = read_file("rec.txt");
  EXPECT_LE(file.size(), 600u);
  Recording r;
  std::string why;
  ASSERT_TRUE(read_recording(file, r, why)) << why;
  EXPECT_TRUE(r.cut);
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events.front().text, "line 0\r\n");
  EXPECT_LT(r.events.size(), 100u);
}

// Whatever is not a whole recording of this version is refused, with the
// reason in one line.
TEST(Recording, TheReaderRefusesCutChangedForeignAndFutureFiles) {
  sim::reset();
  ScratchDir dir;
  const std::string file = record_a_login();
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not a recording", "hello\n"},
      {"a future version", "sessionrun recording 2\n" + file.substr(file.find('\n') + 1)},
      {"something after the end", file + "0.1 rx x\n"},
  };
  for (std::size_t k = 0; k < 16; ++k) {
    cases.emplace_back("cut at " + std::to_string(k) + "/16", file.substr(0, file.size() * k / 16));
  }
  cases.emplace_back("cut before the last line end", file.substr(0, file.size() - 1));
  for (std::size_t at = 0; at < file.size(); ++at) {
    std::string flipped = file;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    cases.emplace_back("byte " + std::to_string(at) + " flipped", flipped);
  }
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    Recording r;
    std::string why;
    EXPECT_FALSE(read_recording(text, r, why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why.find('\n'), std::string::npos);
  }
  Recording r;
  std::string why;
  read_recording("sessionrun recording 2\n", r, why);
  EXPECT_EQ(why, "of version 2, which this program does not read (it reads version 1)");
  read_recording(file.substr(0, file.size() / 2), r, why);
  EXPECT_EQ(why.rfind("truncated: ", 0), 0u) << why;
}

// A whole session on the simulated kit: the recording is the line's bytes
// exactly, the answer to the password prompt a secret span.
TEST(Recording, ASessionRecordsEveryByteOfTheLine) {
  sim::reset();
  ScratchDir dir;
  write_file("script.bed", "c ATZ OK\nl ATDT5551234\na login: demo\na Password: garden\ne  \n");
  sim::rule("ATZ\r", "ATZ\r\r\nOK\r\n", 2);
  sim::rule("ATDT5551234\r", "\r\nCONNECT 2400\r\n\r\nPlease login: ", 30);
  sim::rule("demo\r", "Password: ", 3);
  sim::rule("garden\r", "\r\nCommand: ", 3);
  std::vector<std::string> args = testsupport::front_end_args();
  args.insert(args.begin(), {"--record", "rec.txt"});
  EXPECT_EQ(testsupport::run_sessionrun(args), 0);
  line_record_close();
  const std::string file = read_file("rec.txt");
  Recording r;
  std::string why;
  ASSERT_TRUE(read_recording(file, r, why)) << why << "\n" << file;
  std::string sent, received;
  int secret_bytes = 0;
  for (const RecordEvent& e : r.events) {
    if (e.kind == RecordKind::tx) sent += e.text;
    if (e.kind == RecordKind::rx) received += e.text;
    if (e.kind == RecordKind::tx_secret) secret_bytes += static_cast<int>(e.number);
  }
  EXPECT_EQ(secret_bytes, 6);
  EXPECT_EQ(file.find("garden"), std::string::npos);
  EXPECT_EQ(sent.rfind("ATZ\rATDT5551234\rdemo\r\r", 0), 0u) << sent;
  EXPECT_EQ(received.rfind("ATZ\r\r\nOK\r\n\r\nCONNECT 2400\r\n\r\nPlease login: Password: ", 0),
            0u)
      << received;
  EXPECT_NE(file.find(" line 4 a Password: *\n"), std::string::npos) << file;
  // A second session may not overwrite it.
  EXPECT_EQ(testsupport::run_sessionrun(args), 1);
  EXPECT_EQ(read_file("rec.txt"), file);
}

}  // namespace
