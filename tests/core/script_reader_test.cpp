// The script reader and the in-place tokeniser.
#include "sessionrun/core/script_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sessionrun/core/session_state.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::write_file;

// Feeds small scripts and raw line buffers to the reader and the tokeniser and compares the tokens
// they leave in the global session. read_all goes through a file: it writes script.bed, opens it
// in a fresh session and reads until read_script_line returns non-zero. tokenise leaves the file
// out and fills line_buffer directly. Both replace the whole session, and tokens() sees just the
// latest line, so its result must be taken before the next read.
std::vector<std::string> tokens() {
  std::vector<std::string> out;
  for (int k = 0; k < session.token_count; ++k) out.emplace_back(token_text(k));
  return out;
}

// Every line read_script_line hands over, as its tokens joined by '|'.
std::vector<std::string> read_all(const std::string& script, int limit = 100) {
  write_file("script.bed", script);
  session = SessionState{};
  session.script_file = std::fopen("script.bed", "rb");
  std::vector<std::string> lines;
  // The limit is tested before the read, so a reader that never reports the end stops the loop
  // after 100 lines instead of hanging the test.
  while (limit-- > 0 && read_script_line() == 0) {
    // A line without tokens stays an empty string here, which is how the tables below write a
    // blank line.
    std::string joined;
    for (const std::string& t : tokens()) joined += (joined.empty() ? "" : "|") + t;
    lines.push_back(joined);
  }
  std::fclose(session.script_file);
  session.script_file = nullptr;
  return lines;
}

void tokenise(const std::string& text) {
  session = SessionState{};
  // The extra byte copies the terminator. The text must fit line_buffer with it, since nothing
  // here checks the length.
  std::memcpy(session.line_buffer.data(), text.c_str(), text.size() + 1);
  tokenise_line();
}

struct ReaderCase {
  const char* name;
  std::string script;
  std::vector<std::string> lines;
};

class ScriptReader : public ::testing::TestWithParam<ReaderCase> {
 protected:
  testsupport::ScratchDir dir;
};

TEST_P(ScriptReader, HandsOverTheCommandLines) {
  EXPECT_EQ(read_all(GetParam().script), GetParam().lines);
}

const std::string k79(79, 'q');

// A line needs three characters to count: "e" and "ab" are dropped, while "e" padded with two
// blanks runs. REM in either case drops a line just when it is a whole word, so "remark 1" stays.
// A last line without LF is not handed over. In the long-line case "s " takes two of the 79
// characters, which leaves 77 of the q's.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptReader,
    ::testing::Values(
        ReaderCase{"Words", "a MAIL> hello world\n", {"a|MAIL>|hello|world"}},
        ReaderCase{"ShortLinesAreIgnored", "e\ne  \nab\n", {"e"}},
        ReaderCase{"Comments", "REM anything\nrem  \nRem\nremark 1\n", {"remark|1"}},
        ReaderCase{"BlankLineIsEmpty", "   \ns x\n", {"", "s|x"}},
        ReaderCase{"NoFinalLf", "s one\ns two", {"s|one"}},
        ReaderCase{"CrLfLikeLf", "s one\r\nh two\r\n", {"s|one", "h|two"}},
        ReaderCase{"CrAloneDoesNotEndALine", "s a\rb\n", {"s|ab"}},
        ReaderCase{"TabBelongsToTheToken", "p\t5\n", {"p\t5"}},
        ReaderCase{"TrailingTabIsTrimmedFromTheCommand", "\tp\t \n", {"\tp"}},
        ReaderCase{"LeadingBlanks", "   s  x  \n", {"s|x"}},
        // 79 characters survive; the tail of a longer line never runs.
        ReaderCase{"LongLineIsCut", "s " + k79 + "e  \ns x\n", {"s|" + k79.substr(0, 77), "s|x"}},
        ReaderCase{"Exactly79", "s " + k79.substr(0, 77) + "\n", {"s|" + k79.substr(0, 77)}},
        ReaderCase{"NulByteEndsTheText", std::string("s ab\0cd\n", 8), {"s|ab"}},
        ReaderCase{"HighBitBytesPassThrough", "s \xc1\xff\n", {"s|\xc1\xff"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptReaderLimit, AThousandBytesWithoutACommandGiveAnEmptyLine) {
  testsupport::ScratchDir dir;
  // 500 short lines of two bytes each, then a command.
  std::string filler;
  while (filler.size() < 1000) filler += "x\n";
  // The 500 short lines use up the 1000 bytes exactly, so the first call returns an empty line and
  // the next one starts at this command with a new count.
  filler += "h done\n";
  const std::vector<std::string> lines = read_all(filler);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "h|done");
}

TEST(ScriptReaderLimit, TheLineCutByTheLimitIsReadOnAsALineOfItsOwn) {
  testsupport::ScratchDir dir;
  std::string script;
  while (script.size() < 996) script += "x\n";  // 996 bytes
  script += "h abcdef\n";                       // "h ab" is read before the limit
  const std::vector<std::string> lines = read_all(script);
  ASSERT_EQ(lines.size(), 2u);
  // The four characters read before the limit are lost with this empty line, and the rest is long
  // enough to pass as a line.
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "cdef");
}

TEST(ScriptReaderFiles, MissingScriptReadsAsExhausted) {
  session = SessionState{};
  EXPECT_EQ(read_script_line(), 1);
}

TEST(Tokeniser, RejoinKeepsRunsOfBlanksAndDropsTheTrailingOnes) {
  tokenise("s  two  words   ");
  ASSERT_EQ(tokens(), (std::vector<std::string>{"s", "two", "words"}));
  // Rejoining puts the blanks back but keeps the token starts, so token 1 now runs to the end of
  // the text and token 2 to the same end from further in.
  rejoin_tokens();
  EXPECT_STREQ(token_text(1), "two  words");
  EXPECT_STREQ(token_text(2), "words");
  EXPECT_STREQ(token_text(3), "");  // a missing argument reads as empty
  EXPECT_STREQ(token_text(-1), "");
}

TEST(Tokeniser, ReceivedLineEndsAtCrOrLf) {
  tokenise("  INBOX has 3\r\nmore");
  EXPECT_EQ(tokens(), (std::vector<std::string>{"INBOX", "has", "3"}));
  tokenise("one\ntwo");
  EXPECT_EQ(tokens(), (std::vector<std::string>{"one"}));
}

TEST(Tokeniser, TokensBeyond127AreDropped) {
  std::string text;
  for (int i = 0; i < 128; ++i) text += "a ";  // 256 bytes would overflow: keep 255
  text.resize(255);
  tokenise(text);
  EXPECT_EQ(session.token_count, kMaxTokens);
  // The 128th letter must not come back on rejoining: 127 letters and the 126 blanks between them
  // make 253 characters.
  rejoin_tokens();
  EXPECT_EQ(std::strlen(token_text(0)), 2u * kMaxTokens - 1);
}

TEST(Tokeniser, FullBufferWithoutTerminatorStaysInside) {
  session = SessionState{};
  // No byte of the buffer is zero, so the tokeniser has to end the text itself, at the cost of the
  // last character.
  session.line_buffer.fill('z');
  tokenise_line();
  ASSERT_EQ(session.token_count, 1);
  EXPECT_EQ(std::strlen(token_text(0)), static_cast<std::size_t>(kLineBufferSize - 1));
}

TEST(Conversions, DecimalValueTakesTheLow16Bits) {
  struct {
    const char* text;
    int16_t value;
  } const cases[] = {{"2400", 2400}, {"38400", -27136}, {"57600", -7936}, {"  -5x", -5},
                     {"+7", 7},      {"abc", 0},        {"", 0},          {"65541", 5}};
  for (const auto& c : cases) EXPECT_EQ(decimal_value(c.text), c.value) << c.text;
  EXPECT_EQ(decimal_value32("70000"), 70000);
  // The clamp to 32 bits holds whatever the width of long, as strtol has already stopped at the
  // largest long.
  EXPECT_EQ(decimal_value32("99999999999999999999"), INT32_MAX);
}

TEST(Conversions, CopyTextCutsAndTerminates) {
  char small[4];
  EXPECT_EQ(copy_text(small, sizeof small, "abcdef"), 3u);
  EXPECT_STREQ(small, "abc");
}

}  // namespace
