// SPDX-License-Identifier: MIT
// pcxshow with a print keyword: the printer gets the image, and the exit
// code is 0 whatever became of the print.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kits/sim/sim_kit.h"
#include "pcxshow/pcxshow_entry.h"
#include "pcxshow/printer_output.h"
#include "tests/printer/loopback_printer.h"
#include "tests/printer/pcx_maker.h"
#include "tests/support/scratch_dir.h"

using namespace pcxtest;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// Runs pcxshow_main inside the test process with a print keyword and checks its exit code, what
// lands in LPT1, or its stderr. LPT1 is in turn a plain file whose bytes can be compared, a FIFO
// that nobody reads, and a link to a loopback printer. Each test sets up a ScratchDir and resets
// the simulation before it writes its files under relative names.
int run_pcxshow(std::vector<std::string> words) {
  words.insert(words.begin(), "pcxshow");
  // These point into the strings of words, so the program name has to be inserted before they are
  // collected. The closing null is not counted in argc.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return pcxshow_main(static_cast<int>(words.size()), argv.data());
}

TEST(PrintFromTheCommandLine, KeywordsInAnyCasePrintWithTheEntrysSettings) {
  testsupport::ScratchDir dir;
  sim::reset();
  const Image image = make_image(100, 20, 3);
  write_file("image.pcx", encode_pcx(image));
  struct Case {
    const char* keyword;
    std::string expected;
  };
  for (const Case& c :
       {Case{"LPRINT", expected_laserjet(image)}, Case{"lprint", expected_laserjet(image)},
        Case{"DPRINT", expected_dot_matrix(image)}, Case{"dPrInT", expected_dot_matrix(image)}}) {
    // Emptied before each run, so that the comparison sees one print only.
    write_file("LPT1", "");
    EXPECT_EQ(run_pcxshow({"image.pcx", c.keyword, "ignored"}), 0) << c.keyword;
    EXPECT_EQ(read_file("LPT1"), c.expected) << c.keyword;
  }
}

TEST(PrintFromTheCommandLine, EveryPrintPathExitsZero) {
  testsupport::ScratchDir dir;
  sim::reset();
  Image colour = make_image(64, 8, 0);
  // Only the header claims four planes; the data is still that of a one-plane image.
  write_file("colour.pcx", encode_pcx(colour, Encoding::per_row, {.planes = 4}));
  write_file("text.pcx", "not an image at all");
  write_file("good.pcx", encode_pcx(make_image(64, 8, 5)));
  // Leaves 12 bytes after the 128-byte header. Each of the 8 rows takes at least 2 bytes, so the
  // image data always ends too soon.
  write_file("short.pcx", encode_pcx(make_image(64, 8, 5)).substr(0, 140));
  for (const char* keyword : {"LPRINT", "DPRINT"}) {
    for (const char* file : {"colour.pcx", "text.pcx", "missing.pcx", "short.pcx"}) {
      write_file("LPT1", "");
      EXPECT_EQ(run_pcxshow({file, keyword}), 0) << file << " " << keyword;
    }
    // Esc during the print.
    write_file("LPT1", "");
    sim::reset();
    sim::key_at(0, 27);
    EXPECT_EQ(run_pcxshow({"good.pcx", keyword}), 0) << keyword;
    // No printer.
    std::remove("LPT1");
    // mkfifo fails on a name that exists, hence the removal before it.
    ASSERT_EQ(mkfifo("LPT1", 0600), 0);
    EXPECT_EQ(run_pcxshow({"good.pcx", keyword}), 0) << keyword;
    // The next keyword writes LPT1 as a plain file again, and opening a FIFO without a reader for
    // writing could block.
    std::remove("LPT1");
  }
}

// A printer that takes the start of the print and then resets: the exit
// code is still 0, and one line says the print is incomplete.
TEST(PrintFromTheCommandLine, AnIncompletePrintSaysSo) {
  testsupport::ScratchDir dir;
  sim::reset();
  // 1200 rows of 200 bytes are far more than the 1000 bytes the printer takes, so the reset comes
  // with most of the print still unsent.
  write_file("image.pcx", encode_pcx(make_image(1600, 1200, 31)));
  printertest::LoopbackPrinter printer(printertest::Behaviour::reset, 1000);
  ASSERT_TRUE(printer.ok());
  ASSERT_EQ(symlink(printer.url().c_str(), "LPT1"), 0);
  // Capturing starts after the setup, and the whole text is compared, so one more line from the
  // run would fail the test.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_pcxshow({"image.pcx", "LPRINT"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pcxshow: printer LPT1 failed during the print (I/O error, or the connection was "
            "reset); the print is "
            "incomplete\n");
}

}  // namespace
