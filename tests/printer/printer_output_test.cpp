// SPDX-License-Identifier: MIT
// Printer output: the exact bytes that reach LPT1 (a file in a scratch
// directory) for images made by our own encoder.
#include "pcxshow/printer_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "kits/printer/printer_port.h"
#include "kits/sim/sim_kit.h"
#include "tests/printer/pcx_maker.h"
#include "tests/support/scratch_dir.h"

using namespace pcxtest;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// Prints small PCX images through print_setup and print_pcx_file into a plain file called LPT1,
// then compares that file byte for byte with a stream spelled out by hand or worked out by the
// pcxtest helpers. Most tests go through PrintTest::print, which writes the image, empties LPT1,
// sets the printer up, prints and reads the output back. Settings, the port and the simulated
// keyboard are shared by the whole process, so the fixture puts them back before each of its
// tests. The cases move from plain pages through position, scaling and clipping to refusals, Esc,
// cut files and random damage.
constexpr uint16_t kLaserJet = 0;
constexpr uint16_t kDotMatrix = 1;
// The literal is split after the escape byte because E is a hex digit and would be read as part of
// \x1b. It fits position (0, 0), resolution 1 and reset on; other settings need their own opening.
const std::string kLaserJetOpening =
    "\x1b"
    "E\x1b&l1X\x1b&l0O\x1b*p0x0Y\x1b*t300R\x1b*r1A";
const std::string kLaserJetClosing = "\x1b*rB\x1b&l0H";
// Split for the same reason, as 3 is a hex digit too. The result is five bytes: ESC @, then ESC 3
// with 0x18.
const std::string kDotMatrixOpening =
    "\x1b@\x1b"
    "3\x18";

// The return value of print_pcx_file and all that stood in LPT1 after it came back.
struct Printed {
  int16_t result;
  std::string bytes;
};

class PrintTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the scratch directory is already there. The
  // settings are a global that print_setup changes even on some refusals, so they would otherwise
  // leak from one test into the next.
  PrintTest() {
    sim::reset();
    printer_reset();
    print_settings = PrintSettings{};
  }

  // Prints `pcx` as image.pcx into an empty LPT1 file.
  Printed print(const std::string& pcx, uint16_t type, int16_t x = 0, int16_t y = 0,
                int16_t resolution = 1, int16_t scale = 0, int16_t reset = 1, int16_t eject = 1) {
    write_file("image.pcx", pcx);
    return print_named("image.pcx", type, x, y, resolution, scale, reset, eject);
  }
  Printed print_named(const std::string& name, uint16_t type, int16_t x = 0, int16_t y = 0,
                      int16_t resolution = 1, int16_t scale = 0, int16_t reset = 1,
                      int16_t eject = 1) {
    // Emptying the file on each call leaves only this print's bytes in it, so an empty result
    // proves that nothing was sent. It also makes LPT1 an ordinary file, which is why the
    // not-ready test does not come through here.
    write_file("LPT1", "");
    // An ASSERT macro returns from the function without a value, which does not compile in one
    // that returns Printed.
    EXPECT_EQ(print_setup(0, type, resolution, scale, reset, eject), 0);
    const int16_t result = print_pcx_file(name.c_str(), x, y);
    // Nothing closes the port in between, so print_pcx_file must have written out its queued bytes
    // by the time it returns.
    return {result, read_file("LPT1")};
  }

  testsupport::ScratchDir dir;
};

// A 1 bit is white in the file but a dot on the LaserJet, so each byte is inverted: 0x0F in the
// file is printed as 0xF0.
std::string complemented(const uint8_t* bytes, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(bytes[i] ^ 0xFF));
  return s;
}

// A count of 0 gives an empty string, which the partial-band test needs for images of a single
// line.
std::string repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

TEST_F(PrintTest, LaserJetPrintsEveryRowComplementedBetweenOpeningAndClosing) {
  const Image image = make_image(640, 480, 7);
  std::string expected = kLaserJetOpening;
  for (int row = 0; row < 480; ++row) {
    // 640 pixels are 80 bytes, and the image has no extra bytes per row, so row r starts at r *
    // 80.
    expected += "\x1b*b80W" + complemented(&image.data[static_cast<std::size_t>(row * 80)], 80);
  }
  expected += kLaserJetClosing;
  const Printed p = print(encode_pcx(image), kLaserJet);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.bytes, expected);
  EXPECT_EQ(raster_rows(p.bytes).size(), 480u);
}

TEST_F(PrintTest, DotMatrixPrintsBandsOfEightRows) {
  const Image image = make_image(640, 480, 11);
  const Printed p = print(encode_pcx(image), kDotMatrix);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.bytes, expected_dot_matrix(image));
  // 60 lines of ESC L 0x80 0x02, 640 column bytes and CR LF, then a form feed.
  ASSERT_EQ(p.bytes.size(), kDotMatrixOpening.size() + 60 * (4 + 640 + 2) + 1);
  EXPECT_EQ(p.bytes.substr(0, 5), kDotMatrixOpening);
  EXPECT_EQ(p.bytes.substr(5, 4), std::string("\x1bL\x80\x02", 4));
  EXPECT_EQ(p.bytes.back(), '\f');
}

TEST_F(PrintTest, DotMatrixPartialLastBandIsWhiteBelowTheImage) {
  struct Case {
    // Lines are the rows divided by eight, rounded up, and the top row of a band is bit 7 of each
    // column byte. 17 rows make two full lines and a third with one row, 0x80; 5 rows make one
    // line of 0xF8.
    int rows;
    int lines;
    uint8_t last_line_column;  // an all-black image
  };
  for (const Case c : {Case{17, 3, 0x80}, Case{5, 1, 0xF8}, Case{8, 1, 0xFF}, Case{1, 1, 0x80}}) {
    const Printed p = print(encode_pcx(make_image(16, c.rows, 0)), kDotMatrix);
    // The high byte of the column count is zero, and a zero inside a plain literal would end the
    // string there, so it is added as a string of length one. 16 columns give 0x10 and 0.
    const std::string full_line =
        "\x1bL\x10" + std::string(1, '\0') + std::string(16, '\xFF') + "\r\n";
    const std::string last_line = "\x1bL\x10" + std::string(1, '\0') +
                                  std::string(16, static_cast<char>(c.last_line_column)) + "\r\n";
    EXPECT_EQ(p.result, 0) << c.rows;
    EXPECT_EQ(p.bytes, kDotMatrixOpening + repeat(full_line, c.lines - 1) + last_line + "\f")
        << c.rows;
  }
}

TEST_F(PrintTest, DotMatrixPositionIsWhiteColumnsAndLineFeeds) {
  // x = 24 gives 3 white byte columns; y = 16 two line feeds; x = 31 still 3.
  for (const int x : {24, 31}) {
    const Printed p =
        print(encode_pcx(make_image(16, 8, 0)), kDotMatrix, static_cast<int16_t>(x), 16);
    // The column count takes in the white columns: 24 + 16 = 40 = 0x28. The line feeds of the y
    // position are expected between ESC @ and ESC 3, so they go out before the line spacing for
    // graphics is set.
    const std::string line = "\x1bL\x28" + std::string(1, '\0') + std::string(24, '\0') +
                             std::string(16, '\xFF') + "\r\n";
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.bytes,
              "\x1b@\r\n\r\n\x1b"
              "3\x18" +
                  line + "\f")
        << x;
  }
  const Image image = make_image(100, 21, 5);
  EXPECT_EQ(print(encode_pcx(image), kDotMatrix, 24, 0).bytes, expected_dot_matrix(image, 24, 0));
}

TEST_F(PrintTest, BitsPastTheImageWidthPrintWhite) {
  // Width 13 stored in 4 bytes a row, every stored bit black.
  Image image = make_image(13, 8, 0, 2);
  const Printed lj = print(encode_pcx(image), kLaserJet);
  // The full stored row is sent, with the bits past the width turned white: 13 pixels are 8 + 5,
  // so FF, F8 and two zero bytes. The explicit length 4 keeps those zeros in the string.
  EXPECT_EQ(raster_rows(lj.bytes), std::vector<std::string>(8, std::string("\xFF\xF8\0\0", 4)));
  const Printed dm = print(encode_pcx(image), kDotMatrix);
  // Four stored bytes are 32 columns, 0x20: 13 black ones and 19 blank.
  const std::string line =
      "\x1bL\x20" + std::string(1, '\0') + std::string(13, '\xFF') + std::string(19, '\0') + "\r\n";
  EXPECT_EQ(dm.bytes, kDotMatrixOpening + line + "\f");
}

TEST_F(PrintTest, RunsAcrossRowEndsAndRowsAcrossBlockEnds) {
  // Several blocks of encoded data, in every encoding, on both printers.
  for (const Encoding e : {Encoding::per_row, Encoding::stream, Encoding::all_pairs}) {
    for (const uint32_t seed : {3u, 99u, 12345u}) {
      const Image image = make_image(797, 400, seed, 1);
      const std::string pcx = encode_pcx(image, e);
      // A row is 101 bytes here, which does not divide 4096, so in a file this long rows straddle
      // the block ends.
      ASSERT_GT(pcx.size(), 3 * 4096u);
      const Printed lj = print(pcx, kLaserJet);
      EXPECT_EQ(lj.result, 0);
      EXPECT_EQ(lj.bytes, expected_laserjet(image)) << static_cast<int>(e) << " " << seed;
      const Printed dm = print(pcx, kDotMatrix);
      EXPECT_EQ(dm.result, 0);
      EXPECT_EQ(dm.bytes, expected_dot_matrix(image)) << static_cast<int>(e) << " " << seed;
    }
  }
}

TEST_F(PrintTest, TheFileFinalBlockIsDecodedToItsLastByte) {
  // One byte wide images whose files end on every offset around the first
  // and second block ends: the final rows sit in the final block's last
  // bytes, which must be decoded too. Rows of one byte and of a pair.
  struct Case {
    uint8_t value;
    // heights is how many heights in a row are tried, counting up from first_height.
    int first_height, heights;
  };
  // A value below 0xC0 takes one byte in the file and one from 0xC0 up takes a pair. With the
  // 128-byte header, 0x55 at heights 3950 to 3989 gives files of 4078 to 4117 bytes, and 0xC5 at
  // 1975 to 1994 gives 4078 to 4116 in steps of two, both passing 4096.
  for (const Case c : {Case{0x55, 3950, 40}, Case{0xC5, 1975, 20}, Case{0x55, 8030, 20}}) {
    for (int h = c.first_height; h < c.first_height + c.heights; ++h) {
      Image image = make_image(8, h, 0);
      // Flipping the low four bits in every third row makes rows differ while the top two bits,
      // which decide the encoded length, stay as they were.
      for (std::size_t i = 0; i < image.data.size(); ++i)
        image.data[i] = static_cast<uint8_t>(c.value ^ (i % 3 == 0 ? 0x0F : 0));
      const Printed p = print(encode_pcx(image), kLaserJet);
      ASSERT_EQ(p.result, 0) << h;
      ASSERT_EQ(p.bytes, expected_laserjet(image)) << h;
    }
  }
}

// Scales 1, 2 and 3 keep the first three, two or one of each four dots. The printed row F0 0F CC
// AA is 1111 0000 0000 1111 1100 1100 1010 1010; at scale 2 the first two of each four are 11 00
// 00 11 11 11 10 10, which is C3 FA. At scale 3 the first dots alone give 9F. Resolution 2 thins
// the row in the same way as scale 2.
TEST_F(PrintTest, ScalesAndResolutionByHand) {
  // Four rows of 0F F0 33 55 (file bits, 1 white); printed dots complemented.
  Image image;
  image.width = 32;
  image.height = 4;
  image.bpl = 4;
  image.data = {0x0F, 0xF0, 0x33, 0x55, 0x0F, 0xF0, 0x33, 0x55,
                0x0F, 0xF0, 0x33, 0x55, 0x0F, 0xF0, 0x33, 0x55};
  struct Case {
    int16_t scale, resolution;
    const char* rate;
    std::string row;  // "ESC *b n W" and the bytes
    // The four input rows are equal, so the printed rows are too, and this count is what shows how
    // many were kept.
    std::size_t rows;
  };
  // The last case fixes the order of the two steps: doubling comes before halving. F0 0F CC AA
  // doubles to FF 00 00 FF F0 F0 CC CC, and two of each four dots of that are F0 0F CC FF. Halving
  // first would end in FF CC instead.
  const Case cases[] = {
      {0, 1, "300", std::string("\x1b*b4W\xF0\x0F\xCC\xAA"), 4},
      {1, 1, "300", std::string("\x1b*b3W\xE0\x7D\xAD"), 3},  // rows_left 3, 2, 1
      {2, 1, "300", std::string("\x1b*b2W\xC3\xFA"), 2},      // rows_left 4, 2
      {3, 1, "300", std::string("\x1b*b1W\x9F"), 1},          // rows_left 4
      {4, 1, "300", std::string("\x1b*b8W\xFF\x00\x00\xFF\xF0\xF0\xCC\xCC", 13), 8},
      {9, 1, "300", std::string("\x1b*b4W\xF0\x0F\xCC\xAA"), 4},  // acts as 0
      {0, 2, "150", std::string("\x1b*b2W\xC3\xFA"), 2},          // rows 1 and 3
      {4, 0, "150", std::string("\x1b*b4W\xF0\x0F\xCC\xFF"), 4},  // rows 1 and 3, twice each
  };
  for (const Case& c : cases) {
    const Printed p = print(encode_pcx(image), kLaserJet, 0, 0, c.resolution, c.scale);
    EXPECT_EQ(p.result, 0);
    const std::string expected =
        "\x1b"
        "E\x1b&l1X\x1b&l0O\x1b*p0x0Y\x1b*t" +
        std::string(c.rate) + "R\x1b*r1A" + repeat(c.row, static_cast<int>(c.rows)) +
        kLaserJetClosing;
    EXPECT_EQ(p.bytes, expected) << "scale " << c.scale << " resolution " << c.resolution;
  }
}

TEST_F(PrintTest, EveryScaleAndResolutionMatchesThePixelRules) {
  const Image image = make_image(203, 37, 77, 1);  // 27 bytes a row: partial groups dropped
  for (const int16_t resolution : {int16_t{1}, int16_t{2}}) {
    // 5 and -1 lie outside the scales 0 to 4 and check what becomes of values that have no meaning
    // of their own.
    for (const int16_t scale : std::initializer_list<int16_t>{0, 1, 2, 3, 4, 5, -1}) {
      const Printed p = print(encode_pcx(image), kLaserJet, 0, 0, resolution, scale);
      EXPECT_EQ(p.result, 0);
      EXPECT_EQ(p.bytes, expected_laserjet(image, {.resolution = resolution, .scale = scale}))
          << "scale " << scale << " resolution " << resolution;
    }
  }
}

TEST_F(PrintTest, ResetAndEjectCanBeLeftOut) {
  const Image image = make_image(24, 9, 5);
  const Printed lj = print(encode_pcx(image), kLaserJet, 0, 0, 1, 0, 0, 0);
  EXPECT_EQ(lj.bytes, expected_laserjet(image, {.reset = false, .eject = false}));
  const Printed dm = print(encode_pcx(image), kDotMatrix, 0, 0, 1, 0, 0, 0);
  std::string expected = expected_dot_matrix(image);
  // Two bytes go at the front and one at the back, hence the 3. ESC 3 is still expected, since
  // leaving out the reset does not leave out the line spacing.
  expected = expected.substr(2, expected.size() - 3);  // without ESC @ and the form feed
  EXPECT_EQ(dm.bytes, expected);
}

TEST_F(PrintTest, CursorPosition) {
  struct Case {
    int16_t x, y;
    const char* sequence;
  };
  // Seed 1 is all white, so the single raster byte is zero and only the position differs between
  // the cases.
  const Image image = make_image(8, 1, 1);
  // Only -1 on both axes means stay where the cursor is, sent as a relative move of zero. Any
  // other negative coordinate here becomes 0, as (-1, 5) and (-7, -7) show.
  for (const Case c :
       {Case{-1, -1, "+0X"}, Case{300, 1200, "300x1200Y"}, Case{32767, 32767, "32767x32767Y"},
        Case{-1, 5, "0x5Y"}, Case{-7, -7, "0x0Y"}}) {
    const Printed p = print(encode_pcx(image), kLaserJet, c.x, c.y);
    EXPECT_EQ(p.bytes,
              "\x1b"
              "E\x1b&l1X\x1b&l0O\x1b*p" +
                  std::string(c.sequence) + "\x1b*t300R\x1b*r1A" + std::string("\x1b*b1W\0", 6) +
                  kLaserJetClosing)
        << c.sequence;
  }
}

TEST(FormatDecimal, DigitsWithoutLeadingZeros) {
  struct Case {
    uint32_t value;
    const char* text;
  };
  for (const Case c : {Case{0, "0"}, Case{7, "7"}, Case{10, "10"}, Case{2048, "2048"},
                       Case{4294967295u, "4294967295"}}) {
    // Ten characters are just enough for 4294967295, with no room for a terminator, so the text
    // has to be built from the returned count.
    std::array<char, 10> out{};
    const int16_t n = format_decimal(c.value, out);
    EXPECT_EQ(std::string(out.data(), static_cast<std::size_t>(n)), c.text);
  }
}

TEST(PrintSetup, ResultsAndWhatIsStored) {
  struct Case {
    uint16_t port, type;
    int16_t result;
    uint16_t stored_type, stored_port;
  };
  // The cases depend on their order: each stored value is what the calls up to then have left,
  // starting from type 0 and port 2. Moving or adding a case changes what the later ones must
  // expect.
  const Case cases[] = {
      {0, 1, 0, 1, 0},       {2, 0, 0, 0, 2},
      {0, 2, -16, 0, 2},  // type refused: nothing stored
      {3, 1, -17, 1, 2},  // port refused: the type is stored all the same
      {3, 2, -16, 1, 2},  // the type is tested first
      {65535, 0, -17, 0, 2}, {1, 65535, -16, 0, 2},
  };
  ASSERT_EQ(print_setup(2, 0, 1, 0, 1, 1), 0);
  for (const Case& c : cases) {
    EXPECT_EQ(print_setup(c.port, c.type, 2, 3, 0, 0), c.result) << c.port << " " << c.type;
    EXPECT_EQ(print_settings.printer_type, c.stored_type) << c.port << " " << c.type;
    EXPECT_EQ(print_settings.printer_port, c.stored_port) << c.port << " " << c.type;
  }
  EXPECT_EQ(print_setup(1, 1, 2, 3, 0, 0), 0);
  EXPECT_EQ(print_settings.resolution, 2);
  EXPECT_EQ(print_settings.scale, 3);
  EXPECT_EQ(print_settings.reset_first, 0);
  EXPECT_EQ(print_settings.eject_last, 0);
  // This test has no fixture, so it puts the shared settings back itself.
  print_settings = PrintSettings{};
}

TEST_F(PrintTest, RefusalsSendNothing) {
  const Image image = make_image(64, 8, 9);
  auto with = [&](Header h) { return encode_pcx(image, Encoding::per_row, h); };
  std::string not_pcx = encode_pcx(image);
  not_pcx[0] = 9;
  struct Case {
    const char* what;
    std::string content;
    int16_t result;
  };
  // An empty file is -5, but a header cut at 100 of its 128 bytes is -3. Rows 0 to 65535 are
  // 65536, which is 0 in 16 bits, so that header counts as having no rows.
  const Case cases[] = {
      {"16 colours", with({.planes = 4}), -19},
      {"2 bits per pixel", with({.bits_per_pixel = 2}), -19},
      {"byte 0 not 10", not_pcx, -5},
      {"empty file", "", -5},
      {"header cut short", encode_pcx(image).substr(0, 100), -3},
      {"no bytes per line", with({.bpl = 0}), -5},
      {"65536 rows", with({.ymin = 0, .ymax = 65535}), -5},
  };
  for (const Case& c : cases) {
    for (const uint16_t type : {kLaserJet, kDotMatrix}) {
      const Printed p = print(c.content, type);
      EXPECT_EQ(p.result, c.result) << c.what;
      // Not even the opening may go out, so the whole header has to be judged before the first
      // byte is sent.
      EXPECT_EQ(p.bytes, "") << c.what;
    }
  }
  mkdir("folder", 0755);
  struct Named {
    std::string name;
    int16_t result;
  };
  // A missing file and a missing directory share -14, while a name that is too long has its own
  // -1. A directory gives -3, the same as a file that ends early.
  for (const Named& n : {Named{"missing.pcx", -14}, Named{"nodir/x.pcx", -14},
                         Named{std::string(300, 'n'), -1}, Named{"folder", -3}}) {
    const Printed p = print_named(n.name, kLaserJet);
    EXPECT_EQ(p.result, n.result) << n.name.substr(0, 20);
    EXPECT_EQ(p.bytes, "");
  }
}

TEST_F(PrintTest, CornersBelowZeroStillGiveTheImagesSize) {
  // xmin and ymin are 16-bit words: -3 and -2 are corners like any other,
  // and the rows and the width come out as for a corner at (0, 0).
  const Image image = make_image(13, 11, 0, 1);
  // The size is a difference taken in 16 bits, so a wrapped corner does no harm: xmax 9 less xmin
  // 0xFFFD is 12, plus one is 13 columns.
  const std::string pcx = encode_pcx(image, Encoding::per_row, {.xmin = 0xFFFD, .ymin = 0xFFFE});
  const Printed lj = print(pcx, kLaserJet);
  EXPECT_EQ(lj.result, 0);
  EXPECT_EQ(lj.bytes, expected_laserjet(image));
  const Printed dm = print(pcx, kDotMatrix);
  EXPECT_EQ(dm.result, 0);
  EXPECT_EQ(dm.bytes, expected_dot_matrix(image));
}

TEST_F(PrintTest, RowsAreThe16BitDifferenceOfTheCornersPlusOne) {
  // Heights past 32767 print every row, wherever the corners lie.
  struct Case {
    const char* what;
    int rows;
    uint16_t ymin;
  };
  // Starting at 0x8000, 40000 rows end at ymax 7231, and 7231 - 0x8000 is 39999 in 16 bits. A
  // signed height would turn negative for each of these.
  for (const Case c :
       {Case{"40000 rows", 40000, 0}, Case{"65535 rows", 65535, 0},
        Case{"40000 rows from -32768", 40000, 0x8000}, Case{"40000 rows from -1", 40000, 0xFFFF}}) {
    SCOPED_TRACE(c.what);
    const Image image = make_image(16, c.rows, 1234);
    const std::string pcx = encode_pcx(image, Encoding::stream, {.ymin = c.ymin});
    const Printed lj = print(pcx, kLaserJet);
    EXPECT_EQ(lj.result, 0);
    EXPECT_EQ(raster_rows(lj.bytes).size(), static_cast<std::size_t>(c.rows));
    // A plain truth check, so that a mismatch does not dump hundreds of thousands of bytes into
    // the log.
    EXPECT_TRUE(lj.bytes == expected_laserjet(image));
    const Printed dm = print(pcx, kDotMatrix);
    EXPECT_EQ(dm.result, 0);
    EXPECT_TRUE(dm.bytes == expected_dot_matrix(image));
  }
  // Golden bytes of a small one: a corner at -1 on both axes.
  Image two;
  two.width = 8;
  two.height = 2;
  two.bpl = 1;
  two.data = {0x0F, 0xF0};
  const Printed small =
      print(encode_pcx(two, Encoding::per_row, {.xmin = 0xFFFF, .ymin = 0xFFFF}), kLaserJet);
  EXPECT_EQ(small.result, 0);
  EXPECT_EQ(small.bytes, kLaserJetOpening + "\x1b*b1W\xF0\x1b*b1W\x0F" + kLaserJetClosing);

  // A maximum below the minimum counts round: ymin 10, ymax 3 is 65530
  // rows, printed as far as the file holds them; xmin 10, xmax 3 is 65530
  // columns, and no bit of the stored rows lies past them.
  const Image image = make_image(64, 8, 9);
  const Printed tall =
      print(encode_pcx(image, Encoding::per_row, {.ymin = 10, .ymax = 3}), kLaserJet);
  // The result is that of a short file, yet all eight stored rows and the closing are expected.
  EXPECT_EQ(tall.result, -3);
  EXPECT_EQ(tall.bytes, expected_laserjet(image));
  const Printed wide =
      print(encode_pcx(image, Encoding::per_row, {.xmin = 10, .xmax = 3}), kDotMatrix);
  EXPECT_EQ(wide.result, 0);
  EXPECT_EQ(wide.bytes, expected_dot_matrix(image));
}

TEST_F(PrintTest, PrinterNotReadySendsNothing) {
  const std::string pcx = encode_pcx(make_image(64, 8, 9));
  // The image is written and printed by hand because print() would write to LPT1 first, and this
  // test needs that name missing, dangling or a FIFO.
  write_file("image.pcx", pcx);
  ASSERT_EQ(print_setup(0, kLaserJet, 1, 0, 1, 1), 0);
  // A dangling link is the printer's name all the same: not ready, and
  // nothing falls through to another device or creates its target.
  ASSERT_EQ(symlink("gone/lp0", "LPT1"), 0);
  EXPECT_EQ(print_pcx_file("image.pcx", 0, 0), -18);
  EXPECT_FALSE(testsupport::name_exists("gone"));
  unlink("LPT1");
  // A FIFO that nobody reads.
  ASSERT_EQ(mkfifo("LPT1", 0600), 0);
  // Opening a FIFO for writing normally waits until somebody reads it, so the port has to find
  // this out without blocking or the test would hang.
  EXPECT_EQ(print_pcx_file("image.pcx", 0, 0), -18);
  // LPT2 for port 1, which is not there (nor, on a test machine, /dev/lp1).
  if (!testsupport::name_exists("/dev/lp1")) {
    ASSERT_EQ(print_setup(1, kDotMatrix, 1, 0, 1, 1), 0);
    EXPECT_EQ(print_pcx_file("image.pcx", 0, 0), -18);
  }
  print_settings = PrintSettings{};
}

TEST_F(PrintTest, EscStopsThePrintAndStillClosesThePage) {
  const Image image = make_image(64, 40, 21);
  const std::string pcx = encode_pcx(image);
  // The key is waiting before the print starts, and the keyboard is looked at after a row or line
  // has gone out, so exactly one is printed.
  sim::key_at(0, 27);
  const Printed lj = print(pcx, kLaserJet);
  EXPECT_EQ(lj.result, -20);
  EXPECT_EQ(lj.bytes,
            kLaserJetOpening + "\x1b*b8W" + complemented(image.data.data(), 8) + kLaserJetClosing);

  sim::reset();
  sim::key_at(0, 27);
  const Printed dm = print(pcx, kDotMatrix);
  EXPECT_EQ(dm.result, -20);
  const std::string all = expected_dot_matrix(image);
  // 5 bytes of opening, 4 of ESC L with its count, 64 columns and CR LF make 75. The dot-matrix
  // print stops after a whole line of eight rows, and the form feed still follows.
  const std::size_t first_line = 5 + 4 + 64 + 2;
  EXPECT_EQ(dm.bytes, all.substr(0, first_line) + "\f");

  // Any other key is read and dropped; the print goes on.
  sim::reset();
  sim::key_at(0, 'a');
  sim::key_at(0, 0x4800);
  const Printed other = print(pcx, kLaserJet);
  EXPECT_EQ(other.result, 0);
  EXPECT_EQ(other.bytes, expected_laserjet(image));
}

TEST_F(PrintTest, ShortFileEndsTheRowsAndClosesThePage) {
  // Rows of exactly 2 * bpl bytes: cut in the middle of row 11.
  const Image image = make_image(64, 20, 31);
  // A row is 8 bytes stored and 16 encoded, so the cut leaves ten whole rows and 5 bytes of the
  // next. That broken row must not be printed in part.
  const std::string pcx = encode_pcx(image, Encoding::all_pairs).substr(0, 128 + 16 * 10 + 5);
  Image first_ten = image;
  first_ten.height = 10;
  const Printed lj = print(pcx, kLaserJet);
  EXPECT_EQ(lj.result, -3);
  EXPECT_EQ(lj.bytes, expected_laserjet(first_ten));
  const Printed dm = print(pcx, kDotMatrix);
  EXPECT_EQ(dm.result, -3);
  // Ten rows are one full line and one with two rows, so the started line is still sent, filled up
  // with white.
  EXPECT_EQ(dm.bytes, expected_dot_matrix(first_ten));
  // Header only: an opened and closed page without rows.
  const Printed none = print(pcx.substr(0, 128), kLaserJet);
  EXPECT_EQ(none.result, -3);
  EXPECT_EQ(none.bytes, kLaserJetOpening + kLaserJetClosing);
}

TEST_F(PrintTest, ImagesWiderThanTheBuffersAreCut) {
  // Dot matrix: a line holds 1024 dots; the rest of each row is dropped
  // and the file stays in step.
  const Image wide = make_image(2000, 19, 41);
  const Printed dm = print(encode_pcx(wide, Encoding::stream), kDotMatrix);
  EXPECT_EQ(dm.result, 0);
  EXPECT_EQ(dm.bytes, expected_dot_matrix(wide));
  EXPECT_EQ(dm.bytes.substr(5, 4), std::string("\x1bL\x00\x04", 4));
  // 1100 is past the 1024 dots of a line, so the white columns alone would overfill it and must be
  // cut as well.
  const Printed offset = print(encode_pcx(wide), kDotMatrix, 1100, 0);
  EXPECT_EQ(offset.bytes, expected_dot_matrix(wide, 1100, 0));

  // LaserJet: a row holds 2048 bytes after scaling.
  Image huge;
  huge.width = 3000 * 8;
  huge.height = 6;
  huge.bpl = 3000;
  for (int i = 0; i < 3000 * 6; ++i) huge.data.push_back((i / 50) % 2 ? 0xF0 : 0x0F);
  for (const int16_t scale : {int16_t{0}, int16_t{4}}) {
    const Printed lj = print(encode_pcx(huge), kLaserJet, 0, 0, 1, scale);
    EXPECT_EQ(lj.result, 0);
    const std::vector<std::string> rows = raster_rows(lj.bytes);
    ASSERT_EQ(rows.size(), scale == 4 ? 12u : 6u);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      ASSERT_EQ(rows[r].size(), 2048u);
      const std::size_t y = scale == 4 ? r / 2 : r;
      // At scale 4 each stored byte becomes two, so 1024 of them fill the 2048-byte row; at scale
      // 0, 2048 of the 3000 fit.
      const std::size_t kept = scale == 4 ? 1024 : 2048;
      // The expected row comes from a one-row image holding just the bytes that fit, so nothing is
      // cut while it is worked out. Scale 4 yields that row twice, and the first is used.
      Image cut = huge;
      cut.width = static_cast<int>(kept * 8);
      cut.bpl = static_cast<int>(kept);
      cut.height = 1;
      cut.data.assign(huge.data.begin() + static_cast<std::ptrdiff_t>(y * 3000),
                      huge.data.begin() + static_cast<std::ptrdiff_t>(y * 3000 + kept));
      EXPECT_EQ(rows[r], raster_rows(expected_laserjet(cut, {.scale = scale}))[0]) << r;
    }
  }
}

TEST_F(PrintTest, ARowLongerThanABlockIsARefusalNotAHang) {
  // 2100 bytes a row, every byte a pair: 4200 bytes cannot fit in a block.
  const Image image = make_image(2100 * 8, 3, 8);
  const Printed p = print(encode_pcx(image, Encoding::all_pairs), kLaserJet);
  EXPECT_EQ(p.result, -3);
  // Unlike a file that ends early, this case expects the opening alone, without rows or a closing.
  EXPECT_EQ(p.bytes, kLaserJetOpening);
}

TEST_F(PrintTest, ArbitraryFilesEndCleanly) {
  // A xorshift generator with a fixed start, so a failing index comes back on the next run of the
  // same build. The start must not be zero, as the sequence would then stay at zero.
  uint32_t s = 2463534242u;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  for (int i = 0; i < 300; ++i) {
    const Image image =
        make_image(1 + static_cast<int>(next() % 1500), 1 + static_cast<int>(next() % 40), next());
    Header h;
    h.bits_per_pixel = next() % 8 == 0 ? 4 : 1;
    h.xmin = static_cast<uint16_t>(next() % 4 == 0 ? next() : 0);
    h.ymin = static_cast<uint16_t>(next() % 60);
    // ymax is drawn apart from ymin and may lie below it, which wraps to more than 65000 rows for
    // a file of at most 40.
    h.ymax = static_cast<int>(next() % 60);
    h.bpl = next() % 3 == 0 ? static_cast<int>(next() % 2400) : -1;
    std::string pcx = encode_pcx(image, static_cast<Encoding>(next() % 3), h);
    // The damage starts after the 128-byte header, so the fields chosen above stay in force and
    // only the encoded rows are spoilt.
    for (int k = 0; k < 20; ++k) pcx[128 + next() % (pcx.size() - 128)] = static_cast<char>(next());
    // The new length runs from 128, the header alone, up to the full size, so the file is never
    // made longer.
    pcx.resize(128 + next() % (pcx.size() - 127));
    // x reaches 1999, well past the 1024 dots of a dot-matrix line.
    const Printed p = print(pcx, static_cast<uint16_t>(next() % 2),
                            static_cast<int16_t>(next() % 2000), static_cast<int16_t>(next() % 100),
                            static_cast<int16_t>(next() % 2), static_cast<int16_t>(next() % 5));
    EXPECT_TRUE(p.result == 0 || p.result == -3 || p.result == -5 || p.result == -19)
        << i << ": " << p.result;
    // Catches a print that goes on making rows after the file has run out.
    EXPECT_LT(p.bytes.size(), 2'000'000u);
  }
}

}  // namespace
