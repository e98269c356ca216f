// SPDX-License-Identifier: MIT
// decode_command: every letter and digit from the flag states that matter.
#include "sessionrun/script/command_language.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "sessionrun/session/session_state.h"
#include "tests/support/session_fixture.h"

namespace {

// Drives decode_command from a table: a row names the flags set beforehand, the token, the code it
// must return and the flags left afterwards. set_flags writes the starting flags into the global
// session, decode_command works on that session, and flags_set turns the result back into text for
// comparison. kFlags serves both directions, so a flag missing from it is neither set nor checked.
// A separate test covers an effect the table cannot show, the closing of the capture file.
struct FlagRef {
  const char* name;
  int16_t SessionState::*field;
};
// The order here is the order in which flags_set prints, so the expected strings must follow it:
// "database_upload mail_upload" matches, while the reverse would fail although the same flags are
// set.
constexpr FlagRef kFlags[] = {
    {"m2_mode", &SessionState::m2_mode},
    {"skip_block", &SessionState::skip_block},
    {"step_failed", &SessionState::step_failed},
    {"skip_rest", &SessionState::skip_rest},
    {"database_upload", &SessionState::database_upload},
    {"mail_upload", &SessionState::mail_upload},
    {"forum_mode", &SessionState::forum_mode},
    {"classified_mode", &SessionState::classified_mode},
    {"listing_stop", &SessionState::listing_stop},
    {"online", &SessionState::online},
    {"completed", &SessionState::completed},
};

// Flags named in a blank-separated list are 1, all others 0.
void set_flags(const std::string& names) {
  session = SessionState{};
  // Replacing session also resets its other fields; this loop makes the flags zero whatever
  // initial values the type gives them.
  for (const FlagRef& f : kFlags) session.*f.field = 0;
  std::istringstream in(names);
  std::string name;
  while (in >> name) {
    bool known = false;
    for (const FlagRef& f : kFlags) {
      if (name == f.name) {
        session.*f.field = 1;
        known = true;
      }
    }
    // A misspelt name fails here instead of quietly testing a different state. The assertion only
    // leaves set_flags, so the caller still goes on to its own checks.
    ASSERT_TRUE(known) << name;
  }
}

std::string flags_set() {
  std::string out;
  for (const FlagRef& f : kFlags) {
    if (session.*f.field == 0) continue;
    if (!out.empty()) out += ' ';
    out += f.name;
  }
  return out;
}

struct DecodeCase {
  const char* before;
  const char* token;
  int16_t code;
  const char* after;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, CodeAndFlags) {
  const DecodeCase& c = GetParam();
  set_flags(c.before);
  // decode_command changes session as well as returning a code, so the flags can be read back only
  // after this call.
  EXPECT_EQ(decode_command(c.token), c.code) << "[" << c.before << "] " << c.token;
  EXPECT_EQ(flags_set(), c.after) << "[" << c.before << "] " << c.token;
}

// The rows start from cleared flags except where a letter has something to clear: e drops
// forum_mode, k drops mail_upload. i, n and o return the same code and differ only in the flag
// they leave: listing_stop, none or classified_mode.
INSTANTIATE_TEST_SUITE_P(
    Letters, Decode,
    ::testing::Values(
        DecodeCase{"", "a", kCmdAnswer, ""}, DecodeCase{"", "c", kCmdSendExpect, ""},
        DecodeCase{"", "d", kCmdNoOperation, ""},
        DecodeCase{"forum_mode", "e", kCmdEndSession, "online completed"},
        DecodeCase{"", "f", kCmdReadForum, "forum_mode"}, DecodeCase{"", "h", kCmdWriteResult, ""},
        DecodeCase{"", "i", kCmdRetrieveListing, "listing_stop"},
        DecodeCase{"", "j", kCmdMailUploadOn, "mail_upload"},
        DecodeCase{"mail_upload", "k", kCmdMailUploadOff, ""}, DecodeCase{"", "l", kCmdLogin, ""},
        DecodeCase{"", "m", kCmdUploadText, ""}, DecodeCase{"", "n", kCmdRetrieveListing, ""},
        DecodeCase{"", "o", kCmdRetrieveListing, "classified_mode"},
        DecodeCase{"", "p", kCmdPause, ""}, DecodeCase{"", "r", kCmdStayOnline, ""},
        DecodeCase{"", "s", kCmdSendLine, ""}, DecodeCase{"", "t", kCmdEndCapture, ""},
        DecodeCase{"", "u", kCmdPauseLong, ""}, DecodeCase{"", "v", kCmdHandshake, ""},
        DecodeCase{"", "w", kCmdExpectText, ""}, DecodeCase{"", "x", kCmdTransferUpload, ""},
        DecodeCase{"", "y", kCmdTransferDownload, ""}, DecodeCase{"", "z", kCmdEndText, ""},
        DecodeCase{"", "send", kCmdSendLine, ""},  // only the first character counts
        DecodeCase{"", "b", kCmdNone, ""}, DecodeCase{"", "g", kCmdNone, ""},
        DecodeCase{"", "q", kCmdNone, ""}, DecodeCase{"", "S", kCmdNone, ""},
        DecodeCase{"", "0s", kCmdNone, ""}, DecodeCase{"", "5s", kCmdNone, ""},
        DecodeCase{"", "", kCmdNone, ""}));

// Digit 3 sets database_upload, but withholds the code once step_failed is set. Outside a skipped
// block, a line without a digit clears step_failed and then runs even with skip_rest set: s with
// skip_rest alone gives kCmdNone, with skip_rest and step_failed it gives kCmdSendLine and leaves
// skip_rest. Digit 4 clears the skip and step flags and database_upload but keeps mail_upload.
INSTANTIATE_TEST_SUITE_P(
    Digits, Decode,
    ::testing::Values(
        // 1: first dialect, not inside a skipped block.
        DecodeCase{"", "1s", kCmdSendLine, ""}, DecodeCase{"m2_mode", "1s", kCmdNone, "m2_mode"},
        DecodeCase{"skip_block", "1s", kCmdNone, "skip_block"},
        DecodeCase{"skip_block", "1m", kCmdNone, "skip_block"},
        DecodeCase{"m2_mode", "1e", kCmdNone, "m2_mode"},  // left out: no letter flag
        // 2: second dialect.
        DecodeCase{"", "2s", kCmdNone, ""}, DecodeCase{"m2_mode", "2s", kCmdSendLine, "m2_mode"},
        // 3: database steps, left out once a step failed.
        DecodeCase{"", "3s", kCmdSendLine, "database_upload"},
        DecodeCase{"step_failed", "3s", kCmdNone, "step_failed"},
        DecodeCase{"skip_block", "3j", kCmdMailUploadOn, "database_upload mail_upload"},
        // 4: a fresh sequence.
        DecodeCase{"skip_block step_failed skip_rest database_upload", "4s", kCmdSendLine, ""},
        DecodeCase{"skip_block mail_upload", "4m", kCmdUploadText, "mail_upload"},
        DecodeCase{"", "4", kCmdNone, ""},
        // No digit.
        DecodeCase{"step_failed", "s", kCmdSendLine, ""},
        DecodeCase{"step_failed", "S", kCmdNone, ""},
        DecodeCase{"step_failed", "", kCmdNone, ""},  // an empty line
        DecodeCase{"skip_rest", "s", kCmdNone, "skip_rest"},
        DecodeCase{"skip_rest", "4s", kCmdSendLine, ""},
        DecodeCase{"skip_rest", "e", kCmdNone, "skip_rest"},
        DecodeCase{"skip_rest step_failed", "s", kCmdSendLine, "skip_rest"},
        DecodeCase{"skip_block", "s", kCmdNone, "skip_block"},
        DecodeCase{"skip_block step_failed", "s", kCmdNone, "skip_block step_failed"},
        DecodeCase{"skip_block skip_rest", "s", kCmdNone, "skip_block skip_rest"}));

// Inside a skipped block a letter still changes its flags although its code is withheld: f gives
// kCmdNone yet sets forum_mode. m, j and k also end the block; j and k return their own code,
// while m itself is not run.
INSTANTIATE_TEST_SUITE_P(
    SkippedBlock, Decode,
    ::testing::Values(DecodeCase{"skip_block mail_upload", "m", kCmdNone, "mail_upload"},
                      DecodeCase{"skip_block", "e", kCmdNone, "skip_block online completed"},
                      DecodeCase{"skip_block", "f", kCmdNone, "skip_block forum_mode"},
                      DecodeCase{"skip_block", "o", kCmdNone, "skip_block classified_mode"},
                      DecodeCase{"skip_block", "i", kCmdNone, "skip_block listing_stop"},
                      DecodeCase{"skip_block", "j", kCmdMailUploadOn, "mail_upload"},
                      DecodeCase{"skip_block mail_upload", "k", kCmdMailUploadOff, ""},
                      DecodeCase{"skip_block", "s", kCmdNone, "skip_block"}));

TEST(DecodeCapture, EndCaptureClosesTheFileEvenInASkippedBlock) {
  testsupport::ScratchDir dir;
  set_flags("skip_block");
  // set_flags replaces the whole session, so the file must be opened after it or the pointer would
  // be lost.
  session.capture_file = std::fopen("forum.cap", "wb");
  ASSERT_NE(session.capture_file, nullptr);
  EXPECT_EQ(decode_command("t"), kCmdNone);
  EXPECT_EQ(session.capture_file, nullptr);
}

}  // namespace
