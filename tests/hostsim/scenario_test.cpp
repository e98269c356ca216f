// SPDX-License-Identifier: MIT
// The scenario reader: what a scenario file sets, and the lines it refuses.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "hostsim/scenario.h"
#include "hostsim/service.h"
#include "tests/support/scratch_dir.h"

namespace {

// Feeds scenario text to parse_scenario and checks the fields it fills, then checks the two steps
// an uploaded file's name goes through: upload_file_name reduces what was typed to a plain name,
// and upload_refusal says whether that name may be used in the spool directory. parse_scenario
// returns 0 on success, or the number, counted from 1, of the line it refuses, with the reason in
// error. Each parse gets its own Scenario, so nothing carries over from one text to the next.
TEST(Scenario, BuiltInScenarioReadsAndOffersMailForumsListingsFiles) {
  Scenario s;
  std::string error;
  ASSERT_EQ(parse_scenario(kDefaultScenario, "", s, error), 0) << error;
  EXPECT_EQ(s.dialect, 1);
  // Sizes are asserted before elements are indexed, so a short list ends the test instead of
  // reading past its end.
  ASSERT_EQ(s.mailbox.size(), 3u);
  EXPECT_EQ(s.mailbox[2].subject, "KOR_FaxMail");
  EXPECT_EQ(s.mailbox[2].body.size(), 40u);
  ASSERT_EQ(s.forums.size(), 1u);
  EXPECT_EQ(s.forums[0].membership, Membership::newcomer);
  EXPECT_EQ(s.forums[0].highest, 57);
  EXPECT_EQ(s.forums[0].last_read, 50);
  ASSERT_EQ(s.listings.size(), 1u);
  EXPECT_EQ(s.listings[0].entries.size(), 7u);
  EXPECT_EQ(s.listings[0].entries[0].date, "22-Dec-1986 13:05");
  EXPECT_EQ(s.files.size(), 2u);
}

TEST(Scenario, EveryDirectiveSetsItsField) {
  const char* text =
      "# comment\n"
      "dialect 2\n"
      "dial busy no-carrier connect\n"
      "dial-delay 10\n"
      "connect CONNECT 1200\n"
      "login ann secret\n"
      "mail Jane | Hello | today\n"
      ">  two blanks kept after the first\n"
      ">\n"
      "forum CLUB nonmember 9\n"
      "listing L 2 dbases\n"
      "entry A.TXT | 01-Jan-1987 10:00 | a file\n"
      "file A.TXT path data/a.txt\n"
      "fault drop-in-print 2\n"
      "fault cancel-download 100\n"
      "noise 5 42\n"
      "echo\n";
  Scenario s;
  std::string error;
  ASSERT_EQ(parse_scenario(text, "/base", s, error), 0) << error;
  EXPECT_EQ(s.dialect, 2);
  EXPECT_EQ(s.dial, (std::vector<DialResult>{DialResult::busy, DialResult::no_carrier,
                                             DialResult::connect}));
  EXPECT_EQ(s.dial_delay_ms, 10);
  EXPECT_EQ(s.connect_text, "CONNECT 1200");
  EXPECT_EQ(s.user, "ann");
  EXPECT_EQ(s.password, "secret");
  ASSERT_EQ(s.mailbox.size(), 1u);
  EXPECT_EQ(s.mailbox[0].date, "today");
  // One blank after the mark is dropped and the rest kept, so two blanks leave one; a bare mark
  // gives an empty body line.
  EXPECT_EQ(s.mailbox[0].body, (std::vector<std::string>{" two blanks kept after the first", ""}));
  EXPECT_EQ(s.forums[0].membership, Membership::nonmember);
  EXPECT_EQ(s.forums[0].last_read, 9);
  EXPECT_EQ(s.listings[0].page_size, 2);
  EXPECT_TRUE(s.listings[0].dbases);
  // The relative path in the file line is joined to the base directory passed to parse_scenario.
  EXPECT_EQ(s.files[0].path, "/base/data/a.txt");
  EXPECT_EQ(s.drop_in_print, 2);
  EXPECT_EQ(s.cancel_download_after, 100);
  EXPECT_EQ(s.noise_percent, 5u);
  EXPECT_EQ(s.noise_seed, 42u);
  EXPECT_TRUE(s.echo);
}

TEST(Scenario, BadLinesAreRefusedWithTheirNumber) {
  const struct {
    const char* text;
    // Comment lines count too: the stray body line after "# ok" is reported as 2.
    int line;
  } cases[] = {
      {"dialect 3\n", 1},
      {"dial maybe\n", 1},
      {"# ok\n> body without a message\n", 2},
      {"entry A | b | c\n", 1},
      {"listing L\nentry A | b\n", 2},
      {"forum F member 5 6\n", 1},
      {"listing L 0\n", 1},
      {"listing L dbases 3\n", 1},
      {"forum F guest 5\n", 1},
      {"file A size -1\n", 1},
      {"file A url http://x\n", 1},
      {"fault explode\n", 1},
      {"fault drop-in-print x\n", 1},
      {"noise 101\n", 1},
      {"login only-a-name\n", 1},
      {"echo on\n", 1},
      {"frobnicate\n", 1},
  };
  for (const auto& c : cases) {
    Scenario s;
    std::string error;
    EXPECT_EQ(parse_scenario(c.text, "", s, error), c.line) << c.text;
    EXPECT_FALSE(error.empty()) << c.text;
  }
}

// Separators, blanks, percent signs, control bytes and leading dots go, while an inner dot stays:
// "../../etc/passwd" becomes "etcpasswd". When nothing is left, as with "..", the name is
// UPLOAD.BIN.
TEST(Scenario, UploadNamesNeverBecomePaths) {
  const struct {
    const char* typed;
    const char* stored;
  } cases[] = {
      {"REPORT.TXT", "REPORT.TXT"}, {"../../etc/passwd", "etcpasswd"},
      {"/tmp/x", "tmpx"},           {"..", "UPLOAD.BIN"},
      {".hidden", "hidden"},        {"a b%s\x01", "abs"},
      {"", "UPLOAD.BIN"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_file_name(c.typed), c.stored) << c.typed;
  EXPECT_EQ(upload_file_name(std::string(100, 'x')).size(), 64u);
}

// An upload keeps to the spool: no option for rx, nothing replaced.
TEST(Scenario, UploadNamesThatAreRefused) {
  const std::string tmpl = testsupport::make_temp_dir("hostsim-spool");
  // With an empty directory name, the paths built below would start at the root.
  ASSERT_FALSE(tmpl.empty());
  std::ofstream(tmpl + "/outbox.txt") << "mail\n";
  std::ofstream(tmpl + "/REPORT.TXT") << "earlier\n";
  // The reserved outbox name is matched in either case, but an existing file only by its exact
  // spelling, so report.txt passes beside REPORT.TXT.
  const struct {
    const char* typed;
    bool refused;
  } cases[] = {
      {"NEW.TXT", false},      {"-Z", true},         {"--help", true},     {"-", true},
      {"outbox.txt", true},    {"OUTBOX.TXT", true}, {"REPORT.TXT", true}, {"report.txt", false},
      {"../REPORT.TXT", true}, {"a-b", false},       {"..-x", true},
  };
  for (const auto& c : cases) {
    // The refusal is asked about the reduced name: "..-x" becomes "-x", which would read as an
    // option. A null result means the name is accepted.
    EXPECT_EQ(upload_refusal(upload_file_name(c.typed), tmpl) != nullptr, c.refused) << c.typed;
  }
  // With the file gone, only the reservation of the name can cause the refusal.
  std::filesystem::remove(tmpl + "/outbox.txt");
  EXPECT_NE(upload_refusal("outbox.txt", tmpl), nullptr) << "reserved before the first message too";
  std::filesystem::remove_all(tmpl);
}

}  // namespace
