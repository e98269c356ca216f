// SPDX-License-Identifier: MIT
// A cross-check with tools we did not write: netpbm's pcxtoppm reads the
// same files to the same pixels as our LaserJet rows carry, and its pbmtolj
// prints the same rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kits/sim/sim_kit.h"
#include "pcxshow/printer_output.h"
#include "tests/printer/pcx_maker.h"
#include "tests/support/scratch_dir.h"

using namespace pcxtest;

namespace {

// Standard output of a shell command on files of our own in the scratch
// directory.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

struct Pixmap {
  int width = 0, height = 0;
  std::string rgb;
};

// A binary PPM as pcxtoppm writes it: "P6", width, height, 255, one space.
Pixmap parse_ppm(const std::string& ppm) {
  Pixmap p;
  int maxval = 0;
  int consumed = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &p.width, &p.height, &maxval, &consumed) != 3)
    return {};
  p.rgb = ppm.substr(static_cast<std::size_t>(consumed) + 1);
  return p;
}

std::string strip_trailing_white(std::string row) {
  while (!row.empty() && row.back() == '\0') row.pop_back();
  return row;
}

class NetpbmCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    ASSERT_EQ(std::system("command -v pcxtoppm pbmtolj ppmtopgm pgmtopbm >/dev/null"), 0)
        << "netpbm is needed (tools/deps.sh installs it)";
  }
  testsupport::ScratchDir dir;
};

TEST_F(NetpbmCrossCheck, LaserJetRowsArePcxtoppmPixelsAndPbmtoljRows) {
  struct Case {
    int width, height, extra_bpl;
    uint32_t seed;
    Encoding encoding;
  };
  for (const Case c :
       {Case{640, 480, 0, 7, Encoding::per_row}, Case{203, 61, 1, 8, Encoding::per_row},
        Case{1001, 150, 2, 9, Encoding::stream}, Case{13, 5, 0, 10, Encoding::all_pairs}}) {
    const Image image = make_image(c.width, c.height, c.seed, c.extra_bpl);
    testsupport::write_file("image.pcx", encode_pcx(image, c.encoding));
    testsupport::write_file("LPT1", "");
    ASSERT_EQ(print_setup(0, 0, 1, 0, 1, 1), 0);
    ASSERT_EQ(print_pcx_file("image.pcx", 0, 0), 0);
    const std::vector<std::string> rows = raster_rows(testsupport::read_file("LPT1"));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.height));

    // Every printed dot is a black pixel, every blank a white one.
    const Pixmap ppm = parse_ppm(run("pcxtoppm image.pcx 2>/dev/null"));
    ASSERT_EQ(ppm.width, c.width);
    ASSERT_EQ(ppm.height, c.height);
    ASSERT_EQ(ppm.rgb.size(), static_cast<std::size_t>(3 * c.width * c.height));
    int mismatches = 0;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const auto& row = rows[static_cast<std::size_t>(y)];
        const bool dot =
            (static_cast<uint8_t>(row[static_cast<std::size_t>(x / 8)]) >> (7 - x % 8)) & 1;
        const std::size_t at = static_cast<std::size_t>(3 * (y * c.width + x));
        const std::string pixel = ppm.rgb.substr(at, 3);
        if (pixel != (dot ? std::string(3, '\0') : std::string(3, '\xFF'))) ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0) << c.width << "x" << c.height;

    // pbmtolj leaves trailing white bytes out of its rows.
    const std::vector<std::string> theirs = raster_rows(
        run("pcxtoppm image.pcx 2>/dev/null | ppmtopgm | pgmtopbm -threshold | pbmtolj -noreset"));
    ASSERT_EQ(theirs.size(), rows.size());
    for (std::size_t y = 0; y < rows.size(); ++y) {
      ASSERT_EQ(strip_trailing_white(rows[y]), theirs[y])
          << c.width << "x" << c.height << " row " << y;
    }
  }
}

}  // namespace
