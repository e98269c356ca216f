// SPDX-License-Identifier: MIT
// Transfer dispatch on the simulated kit: the engine chosen by the
// transfer type, the pauses and discards around it, the text-file test and
// the naming of automatic downloads.
#include "sessionrun/link/transfer_dispatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kits/serial/xmodem_link.h"
#include "kits/sim/sim_kit.h"
#include "sessionrun/link/send_1k.h"
#include "sessionrun/session/session_state.h"
#include "tests/link/xmodem_peers.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::ScratchDir;
using testsupport::write_file;

// Every test gets a newly opened port and session record. Tests that need a second clean line in
// one body call start() again and wrap it in ASSERT_NO_FATAL_FAILURE, because a failed ASSERT
// inside a helper leaves only the helper.
class TransferDispatch : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // A fresh line and session record, for each test and each case within one.
  void start() {
    // The simulator is reset before the port is opened, so the port opens on the cleared line.
    sim::reset();
    session = SessionState{};
    session.port = 1;
    ASSERT_EQ(port_open(1, 3, kRxRingSize, kTxRingSize, 2400, 0, 1, 8, 1, 1), 0);
  }
  ScratchDir dir;
};

// The status ends in CR without LF, so the next one is written over it; the five blanks cover what
// a slightly longer earlier text would leave behind.
TEST_F(TransferDispatch, StatusOverwritesItsLine) {
  show_transfer_status("Sending block 3   Errors: 0");
  EXPECT_EQ(sim::screen(), "Sending block 3   Errors: 0     \r");
}

TEST_F(TransferDispatch, TextTestClassifiesEveryByteValue) {
  for (int v = 0; v < 256; ++v) {
    SCOPED_TRACE(v);
    write_file("t.txt", "plain " + std::string(1, static_cast<char>(v)) + " text\r\n");
    // The eighth bit is ignored, so text sent with parity or the high bit set still counts as
    // text: 0x8D becomes 13, a CR.
    const int low = v & 0x7F;
    // What remains as text below the space is NUL, 7 to 13 (BEL to CR), SUB (26) and ESC (27).
    const bool binary =
        (low >= 1 && low <= 6) || (low >= 14 && low <= 25) || (low >= 28 && low <= 31);
    EXPECT_EQ(check_text_file("t.txt"), binary ? 1 : 0);
  }
}

TEST_F(TransferDispatch, TextTestLooksAtTheFirst256BytesOnly) {
  struct Case {
    const char* name;
    std::string content;
    int16_t result;
  };
  // The two 'a' rows pin the boundary from both sides: after 255 letters the 0x01 is byte 256 and
  // still counts, after 256 letters it is byte 257 and goes unseen.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"binary after 256 bytes", std::string(256, 'a') + "\x01", 0},
      {"binary as byte 256", std::string(255, 'a') + "\x01", 1},
      {"0x81", "ab\x81", 1},
      {"0x8D", "ab\x8d\x8a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("t.txt", c.content);
    EXPECT_EQ(check_text_file("t.txt"), c.result);
  }
}

// 2 is a third answer beside 0 for text and 1 for binary, so a caller that tests only for nonzero
// would take a missing file for a binary one.
TEST_F(TransferDispatch, TextTestOfAMissingFile) {
  EXPECT_EQ(check_text_file("gone.txt"), 2);
  EXPECT_EQ(sim::screen(), "\nThere's a problem.  Can not complete transfer.\n\nFile = gone.txt\n");
}

// A name that opens but cannot be read (a directory) is no text file either:
// it must not be passed as plain text.
TEST_F(TransferDispatch, TextTestOfAnUnreadableFile) {
  ASSERT_EQ(mkdir("folder", 0700), 0);
  EXPECT_EQ(check_text_file("folder"), 2);
  EXPECT_EQ(sim::screen(), "\nThere's a problem.  Can not complete transfer.\n\nFile = folder\n");
  // A FIFO with no writer must not hold the session in the open.
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a mistake here shows as a
  // hanging test, not as a failed comparison.
  EXPECT_EQ(check_text_file("pipe"), 2);
}

// The number saved is the larger of the count of matching files and the highest number among them.
// SAV0001, SAV0002 and SAV0ABC give a count of 3 against a highest of 2, so the next name is
// SAV0004.BIN.
TEST_F(TransferDispatch, ScanFindsTheLastAutomaticNumber) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    int16_t save_number;
    const char* next;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0, "SAV0001.BIN"},
      {"3 and 7", {"SAV0003.BIN", "SAV0007.BIN"}, 7, "SAV0008.BIN"},
      {"count beats highest", {"SAV0001.BIN", "SAV0002.BIN", "SAV0ABC.BIN"}, 3, "SAV0004.BIN"},
      {"SAV1000 is not matched", {"SAV1000.BIN"}, 0, "SAV0001.BIN"},
      {"letter case ignored", {"sav0005.bin", "Sav0002.Bin"}, 5, "SAV0006.BIN"},
      {"other names",
       {"SAV0009.TXT", "XSAV0009.BIN", "SAV0.BIN", "SAV0012.BIN"},
       12,
       "SAV0013.BIN"},
      {"huge number saturates", {"SAV0999999999.BIN"}, 32767, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case keeps one case's files out of the next one's count.
    ScratchDir inner;
    for (const std::string& f : c.files) write_file(f, "x");
    scan_saved_files();
    EXPECT_EQ(session.save_number, c.save_number);
    char name[16];
    // An empty expected name stands for a refusal: at 32767, the int16_t maximum, there is no next
    // number, so the call returns 1 and leaves an empty string.
    EXPECT_EQ(next_save_name(name, sizeof name), *c.next ? 0 : 1);
    EXPECT_STREQ(name, c.next);
  }
}

TEST_F(TransferDispatch, ScanCountsOrdinaryFilesOnly) {
  // If the directory were counted, the scan would give 40 instead of 2.
  ASSERT_EQ(mkdir("SAV0040.BIN", 0700), 0);
  write_file("SAV0002.BIN", "x");
  scan_saved_files();
  EXPECT_EQ(session.save_number, 2);
}

// Past SAV0999.BIN the scan no longer sees earlier downloads; a name that
// is already there must be skipped, not truncated.
TEST_F(TransferDispatch, AutomaticNameNeverReusesAFile) {
  write_file("SAV1000.BIN", "earlier download");
  write_file("SAV1001.BIN", "another");
  // A dangling link is a name in use, though a check that follows links reports it as absent;
  // creating the file through it would write to "nowhere".
  ASSERT_EQ(symlink("nowhere", "SAV1002.BIN"), 0);
  session.save_number = 999;
  char name[16];
  ASSERT_EQ(next_save_name(name, sizeof name), 0);
  EXPECT_STREQ(name, "SAV1003.BIN");
  // The counter moves to the number handed out, past the three names skipped (1000, 1001 and
  // 1002).
  EXPECT_EQ(session.save_number, 1003);
  EXPECT_EQ(read_file("SAV1000.BIN"), "earlier download");

  // "SAV1004.BIN" needs 12 bytes with its terminator; a buffer too small must give an error and an
  // empty string, not a cut name.
  char small[8];
  EXPECT_NE(next_save_name(small, sizeof small), 0);
  EXPECT_STREQ(small, "");
}

TEST_F(TransferDispatch, OneKSendKeepsWhatWaitedAndUsesItAsTheStart) {
  session.transfer_type = kTransfer1k;
  write_file("up.bin", peers::pattern(2000));
  sim::far_send("K");  // arrived before the upload began
  // This receiver is given no start character to repeat, so the transfer can begin only from the
  // "K" already waiting.
  peers::Receiver rx(true);
  rx.attach();
  EXPECT_EQ(send_file("up.bin"), 0);
  EXPECT_EQ(rx.file, peers::Sender::padded(peers::pattern(2000), true));
  EXPECT_STREQ(session.transfer_name.data(), "up.bin");
  EXPECT_NE(sim::screen().find("Sending block 1   Errors: 0     \r"), std::string::npos);
}

TEST_F(TransferDispatch, XmodemSendDiscardsWhatWaited) {
  session.transfer_type = kTransferXmodem;
  write_file("up.bin", "hello");
  sim::far_send("\x15");  // a stale NAK: gone before the engine listens
  EXPECT_EQ(send_file("up.bin"), kXferNoStart);
  EXPECT_EQ(sim::sent(), std::string(10, '\x18') + std::string(10, '\x08'));

  ASSERT_NO_FATAL_FAILURE(start());
  session.transfer_type = kTransferXmodem;
  peers::Receiver rx(false);
  rx.attach();
  // By tick 40 the discard is over, so this NAK reaches the engine and starts the transfer.
  sim::at(40, sim::send("\x15"));
  EXPECT_EQ(send_file("up.bin"), 0);
  EXPECT_EQ(rx.file, peers::Sender::padded("hello", false));
}

TEST_F(TransferDispatch, ReceivePausesDiscardsAndPausesAgain) {
  for (const int16_t type : {kTransferXmodem, kTransfer1k}) {
    SCOPED_TRACE(type);
    ASSERT_NO_FATAL_FAILURE(start());
    session.transfer_type = type;
    const std::string data = peers::pattern(3000);
    const bool long_blocks = type == kTransfer1k;
    peers::Sender tx(data, long_blocks);
    tx.attach();
    sim::far_send("Ok, starting\r\n");  // the service's last words: not part of the file
    EXPECT_EQ(receive_file("DOWN.BIN"), 0);
    EXPECT_EQ(read_file("DOWN.BIN"), peers::Sender::padded(data, long_blocks));
    EXPECT_EQ(sim::screen().substr(0, 1), "\n");
    // At 18 ticks a second this is a one-second pause.
    EXPECT_EQ(sim::sent_ticks().front(), 18u);  // the start character after the pause
    EXPECT_EQ(sim::now() - sim::sent_ticks().back(), 18u);
  }
}

TEST_F(TransferDispatch, FailureComesBackUnchangedAfterThePause) {
  session.transfer_type = kTransfer1k;
  EXPECT_EQ(send_file("absent.bin"), kSendOpenFailed);
  EXPECT_EQ(sim::now() - sim::sent_ticks().back(), 18u + 18u);  // cancel's own wait, then ours
}

// 29 characters is the longest name accepted. A longer one is refused before a byte is sent or a
// file created, and the check for the 29-character name shows that it is not cut to fit either.
TEST_F(TransferDispatch, NameLongerThanTransferNameIsRefused) {
  const std::string fits(29, 'a');
  const std::string too_long(30, 'a');
  session.transfer_type = kTransfer1k;
  EXPECT_EQ(receive_file(too_long.c_str()), kTransferNameTooLong);
  EXPECT_EQ(send_file(too_long.c_str()), kTransferNameTooLong);
  EXPECT_FALSE(file_exists(too_long));
  EXPECT_FALSE(file_exists(fits));
  EXPECT_EQ(sim::sent(), "");
  EXPECT_NE(sim::screen().find("File name too long"), std::string::npos);

  peers::Sender tx("data", true);
  tx.attach();
  EXPECT_EQ(receive_file(fits.c_str()), 0);
  EXPECT_EQ(read_file(fits), peers::Sender::padded("data", true));
}

}  // namespace
