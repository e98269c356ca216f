// SPDX-License-Identifier: MIT
// The script reader and the in-place tokeniser.
#include "sessionrun/script/script_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kits/sim/sim_kit.h"
#include "sessionrun/session/session_state.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::write_file;

// Checks how script lines become tokens, together with the number and text conversions. read_all
// writes a script, opens the session files and calls read_script_line until it returns non-zero,
// joining the tokens of each line for comparison; tokenise bypasses the files and puts text
// straight into session.line_buffer. Both work through the global session and start by replacing
// it. The reader cases also compare the screen, where lines too long to run are reported.
std::vector<std::string> tokens() {
  std::vector<std::string> out;
  for (int k = 0; k < session.token_count; ++k) out.emplace_back(token_text(k));
  return out;
}

// Every line read_script_line hands over, as its tokens joined by '|'; the
// session files are opened as a session opens them.
std::vector<std::string> read_all(const std::string& script, int limit = 100) {
  write_file("script.bed", script);
  sim::reset();
  session = SessionState{};
  std::vector<std::string> lines;
  if (open_session_files() == 0) {
    // The limit keeps a reader that never reports the end from hanging the test. A blank line and
    // a call stopped by the byte limit both return 0 with no tokens, so both show up as an empty
    // string.
    while (limit-- > 0 && read_script_line() == 0) {
      std::string joined;
      for (const std::string& t : tokens()) joined += (joined.empty() ? "" : "|") + t;
      lines.push_back(joined);
    }
  }
  // The next test replaces session and would lose these handles, so they are closed here, even
  // when opening succeeded only in part.
  for (std::FILE** f : {&session.script_file, &session.result_file, &session.session_log}) {
    if (*f != nullptr) std::fclose(*f);
    *f = nullptr;
  }
  return lines;
}

void tokenise(const std::string& text) {
  session = SessionState{};
  // The copy takes the terminating NUL with it, so text may have at most kLineBufferSize - 1
  // characters.
  std::memcpy(session.line_buffer.data(), text.c_str(), text.size() + 1);
  tokenise_line();
}

struct ReaderCase {
  const char* name;
  std::string script;
  std::vector<std::string> lines;
  std::string screen = "";
};

class ScriptReader : public ::testing::TestWithParam<ReaderCase> {
 protected:
  testsupport::ScratchDir dir;
};

TEST_P(ScriptReader, HandsOverTheCommandLines) {
  EXPECT_EQ(read_all(GetParam().script), GetParam().lines);
  EXPECT_EQ(sim::screen(), GetParam().screen);
}

const std::string k79(79, 'q');

// A line needs at least three characters and a final LF to be handed over: ab is ignored, and "s
// two" without LF is dropped at the end. CR is discarded, so a CR between a and b leaves ab. Only
// blanks separate tokens; a tab stays inside one, except at the end of the line. The NUL case
// passes the length 8 because the string would otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptReader,
    ::testing::Values(ReaderCase{"Words", "a MAIL> hello world\n", {"a|MAIL>|hello|world"}},
                      ReaderCase{"ShortLinesAreIgnored", "e\ne  \nab\n", {"e"}},
                      ReaderCase{"Comments", "REM anything\nrem  \nRem\nremark 1\n", {"remark|1"}},
                      ReaderCase{"BlankLineIsEmpty", "   \ns x\n", {"", "s|x"}},
                      ReaderCase{"NoFinalLf", "s one\ns two", {"s|one"}},
                      ReaderCase{"CrLfLikeLf", "s one\r\nh two\r\n", {"s|one", "h|two"}},
                      ReaderCase{"CrAloneDoesNotEndALine", "s a\rb\n", {"s|ab"}},
                      ReaderCase{"TabBelongsToTheToken", "p\t5\n", {"p\t5"}},
                      ReaderCase{"TrailingTabIsTrimmedFromTheCommand", "\tp\t \n", {"\tp"}},
                      ReaderCase{"LeadingBlanks", "   s  x  \n", {"s|x"}},
                      ReaderCase{
                          "Exactly79", "s " + k79.substr(0, 77) + "\n", {"s|" + k79.substr(0, 77)}},
                      ReaderCase{"NulByteEndsTheText", std::string("s ab\0cd\n", 8), {"s|ab"}},
                      ReaderCase{"HighBitBytesPassThrough", "s \xc1\xff\n", {"s|\xc1\xff"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ScriptReaderLimit, AThousandBytesWithoutACommandGiveAnEmptyLine) {
  testsupport::ScratchDir dir;
  // 500 short lines of two bytes each, then a command.
  std::string filler;
  while (filler.size() < 1000) filler += "x\n";
  filler += "h done\n";
  const std::vector<std::string> lines = read_all(filler);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "h|done");
}

// Short lines (each "x" and a LF, one LF alone first when n is odd) making
// n bytes.
std::string filler(std::size_t n) {
  // A single LF makes up an odd count: filler(999) is one LF and 499 lines of x. The line count
  // matters for the reported numbers: filler(950) is 475 lines, so the line after it is 476.
  std::string text(n % 2, '\n');
  while (text.size() < n) text += "x\n";
  return text;
}

// "s", a blank and q's: a line of n characters.
std::string s_line(std::size_t n) { return "s " + std::string(n - 2, 'q'); }

std::string too_long(int line) {
  return "\nScript line " + std::to_string(line) + " is longer than 79 characters: not run\n";
}

// Lines of 80 characters or more never run, cut or not, and the byte limit
// of one call never splits a line: the next call finishes it.
class ScriptReaderBounds : public ScriptReader {};

TEST_P(ScriptReaderBounds, LongLinesAndTheByteLimit) {
  EXPECT_EQ(read_all(GetParam().script), GetParam().lines);
  EXPECT_EQ(sim::screen(), GetParam().screen);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptReaderBounds,
    ::testing::Values(
        ReaderCase{"Line79Runs", s_line(79) + "\nh next\n", {"s|" + k79.substr(0, 77), "h|next"}},
        ReaderCase{"CrBytesDoNotCount",
                   s_line(79) + "\r\r\nh next\n",
                   {"s|" + k79.substr(0, 77), "h|next"}},
        ReaderCase{"Line80IsNotRun", s_line(80) + "\nh next\n", {"h|next"}, too_long(1)},
        ReaderCase{"Line81IsNotRun",
                   "h one\n" + s_line(81) + "\nh next\n",
                   {"h|one", "h|next"},
                   too_long(2)},
        ReaderCase{
            "Line200IsNotRun", "rem x\n  \n" + s_line(200) + "\nh next\n", {"h|next"}, too_long(3)},
        // 2001 bytes: two calls end at the limit before its LF is read.
        ReaderCase{
            "Line2000IsNotRun", s_line(2000) + "\nh next\n", {"", "", "h|next"}, too_long(1)},
        ReaderCase{"UploadOfACutNameIsNotRun",
                   "m " + std::string(88, 'n') + "\ne  \n",
                   {"e"},
                   too_long(1)},
        ReaderCase{
            "LongCommentIsSilent", "rem " + std::string(200, 'c') + "\nh next\n", {"h|next"}},
        ReaderCase{"LongFirstTokenStartingWithRemIsNotAComment",
                   std::string(76, ' ') + "remark " + std::string(10, 'c') + "\nh next\n",
                   {"h|next"},
                   too_long(1)},
        ReaderCase{"LongLinesAcrossTheLimit",
                   filler(950) + s_line(120) + "\nh next\n" + s_line(1500) + "\nh last\n",
                   {"", "h|next", "", "h|last"},
                   too_long(476) + too_long(478)},
        // A comment that the limit interrupts stays a comment.
        ReaderCase{
            "CommentAcrossTheLimit", filler(996) + "rem l ATDT5551234\nh done\n", {"", "h|done"}},
        ReaderCase{
            "CommentEndingAtTheLimit", filler(982) + "rem l ATDT5551234\nh done\n", {"", "h|done"}},
        ReaderCase{
            "CommentBeforeTheLimit", filler(970) + "rem l ATDT5551234\nh done\n", {"h|done"}},
        // A command line that the limit interrupts is run whole by the next call.
        ReaderCase{"LimitBeforeTheLine", filler(1000) + "h abcdef\n", {"", "h|abcdef"}},
        ReaderCase{"LimitAfterOneByte", filler(999) + "h abcdef\n", {"", "h|abcdef"}},
        ReaderCase{"LimitAfterTwoBytes", filler(998) + "h abcdef\n", {"", "h|abcdef"}},
        ReaderCase{"LimitAfterFourBytes", filler(996) + "h abcdef\n", {"", "h|abcdef"}},
        ReaderCase{"LimitBeforeItsLf", filler(992) + "h abcdef\n", {"", "h|abcdef"}},
        ReaderCase{"LimitAtItsLf", filler(991) + "h abcdef\n", {"h|abcdef"}},
        ReaderCase{"CrLfAcrossTheLimit", filler(992) + "h abcdef\r\n", {"", "h|abcdef"}},
        // A thousand comment lines before a dial: only the dial runs.
        ReaderCase{"ThousandComments",
                   [] {
                     std::string script;
                     // Each comment line is 30 bytes with its LF, so 1000 of them fill 30 calls
                     // exactly and "h done" comes in the 31st.
                     for (int i = 0; i < 1000; ++i) script += "rem header line l ATDT5551234\n";
                     return script + "h done\n";
                   }(),
                   [] {
                     std::vector<std::string> lines(30, "");  // 30 calls of 1000 bytes
                     lines.emplace_back("h|done");
                     return lines;
                   }()}),
    [](const auto& row) { return std::string(row.param.name); });

// Cut to 79 characters, these lines would upload or truncate the file their
// name's first characters name. Whole sessions: nothing of them runs.
TEST(ScriptReaderSession, LinesThatWouldNameAnotherFileNeverRun) {
  struct Case {
    const char* what;
    std::string line;
    std::string other_file;  // what the cut line would have named
  };
  // The other file's name is what 79 characters leave of the long one: m and a blank take 2,
  // leaving 77; "f 1" and its blank take 4, leaving 75.
  const Case cases[] = {
      {"upload", "m " + std::string(88, 'n'), std::string(77, 'n')},
      {"forum capture", "f 1 " + std::string(80, 'c') + " 5", std::string(75, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir;
    sim::reset();
    write_file(c.other_file, "KEEP THIS\r\n");
    write_file("script.bed", "h one\n" + c.line + "\ne  \n");
    ASSERT_EQ(testsupport::run_sessionrun(testsupport::front_end_args()), 0);
    EXPECT_EQ(testsupport::read_file("script.res"), "one\r\nput \"OK,\" into feedback\r\n");
    EXPECT_EQ(testsupport::read_file(c.other_file), "KEEP THIS\r\n");
    EXPECT_EQ(sim::sent(), "");
    EXPECT_NE(sim::screen().find(too_long(2)), std::string::npos) << sim::screen();
  }
}

TEST(ScriptReaderFiles, MissingScriptReadsAsExhausted) {
  session = SessionState{};
  EXPECT_EQ(read_script_line(), 1);
}

TEST(Tokeniser, RejoinKeepsRunsOfBlanksAndDropsTheTrailingOnes) {
  tokenise("s  two  words   ");
  ASSERT_EQ(tokens(), (std::vector<std::string>{"s", "two", "words"}));
  rejoin_tokens();
  // After rejoining, a token runs on to the end of the line with its inner blanks, so token 1
  // gives the whole argument text, while token 2 still starts at its own word.
  EXPECT_STREQ(token_text(1), "two  words");
  EXPECT_STREQ(token_text(2), "words");
  EXPECT_STREQ(token_text(3), "");  // a missing argument reads as empty
  EXPECT_STREQ(token_text(-1), "");
}

// Unlike the script reader, which drops CR and reads on, tokenise_line ends the text at the first
// CR or LF, so "more" never becomes a token.
TEST(Tokeniser, ReceivedLineEndsAtCrOrLf) {
  tokenise("  INBOX has 3\r\nmore");
  EXPECT_EQ(tokens(), (std::vector<std::string>{"INBOX", "has", "3"}));
  tokenise("one\ntwo");
  EXPECT_EQ(tokens(), (std::vector<std::string>{"one"}));
}

TEST(Tokeniser, TokensBeyond127AreDropped) {
  std::string text;
  for (int i = 0; i < 128; ++i) text += "a ";  // 256 bytes would overflow: keep 255
  // Cutting to 255 removes the last blank and leaves 128 tokens, with room for the NUL. One token
  // is dropped, and the rejoined text covers 127 letters and 126 blanks, 253 characters.
  text.resize(255);
  tokenise(text);
  EXPECT_EQ(session.token_count, kMaxTokens);
  rejoin_tokens();
  EXPECT_EQ(std::strlen(token_text(0)), 2u * kMaxTokens - 1);
}

TEST(Tokeniser, FullBufferWithoutTerminatorStaysInside) {
  session = SessionState{};
  // There is no NUL anywhere, so the tokeniser has to end the text itself, leaving one token a
  // byte shorter than the buffer.
  session.line_buffer.fill('z');
  tokenise_line();
  ASSERT_EQ(session.token_count, 1);
  EXPECT_EQ(std::strlen(token_text(0)), static_cast<std::size_t>(kLineBufferSize - 1));
}

TEST(Conversions, DecimalValueTakesTheLow16Bits) {
  // Values above 32767 wrap: 38400 - 65536 is -27136, and 65541 - 65536 is 5. Leading blanks and a
  // sign are accepted, reading stops at the x, and text without digits gives 0.
  struct {
    const char* text;
    int16_t value;
  } const cases[] = {{"2400", 2400}, {"38400", -27136}, {"57600", -7936}, {"  -5x", -5},
                     {"+7", 7},      {"abc", 0},        {"", 0},          {"65541", 5}};
  for (const auto& c : cases) EXPECT_EQ(decimal_value(c.text), c.value) << c.text;
  EXPECT_EQ(decimal_value32("70000"), 70000);
  EXPECT_EQ(decimal_value32("99999999999999999999"), INT32_MAX);
}

TEST(Conversions, CopyTextCutsAndTerminates) {
  char small[4];
  // The size counts the terminator, so 4 bytes hold 3 characters; the return value is the number
  // copied, not the length of the source.
  EXPECT_EQ(copy_text(small, sizeof small, "abcdef"), 3u);
  EXPECT_STREQ(small, "abc");
}

}  // namespace
