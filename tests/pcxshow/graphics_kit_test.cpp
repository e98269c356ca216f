// SPDX-License-Identifier: MIT
// The graphics kit's stores, PCX loader and drawing, with the simulated
// display half: loaded images must reach the emulated screen bit for bit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>

#include "kits/graphics/display_title.h"
#include "kits/graphics/emulated_screen.h"
#include "kits/graphics/graphics_kit.h"
#include "kits/sim/graphics_sim.h"
#include "tests/pcxshow/pcx_fixture.h"
#include "tests/support/required_tool.h"

namespace {

using pcxtest::Image;

// Every test starts with the kit as a program finds it, whatever the test
// before it left behind.
class FreshKit : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    graphics_kit_reset();
    simgfx::reset();
  }
};
// The listener is hooked in by the initialiser of a namespace-scope constant, so no main of its
// own is needed; the bool exists only to give that initialiser something to fill. Append takes
// ownership of the listener, and GoogleTest deletes it.
const bool fresh_kit_listening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshKit);
  return true;
}();

// A snapshot of the two memory stores, so that one comparison shows whether a load and its free
// balance out. The disk store is not counted here.
struct Budgets {
  int32_t conventional, ems;
  bool operator==(const Budgets&) const = default;
};
Budgets budgets() { return {store_free_bytes(store_conventional), store_free_bytes(store_ems)}; }

// Starts from a cleared simulated display, then picks the type and only then switches to graphics.
// It returns void because ASSERT macros need that; a failure here ends the helper but not the
// calling test, which goes on to its draw.
void enter_mode(DisplayType type) {
  simgfx::reset();
  ASSERT_EQ(display_set_type(type), 0);
  ASSERT_EQ(display_set_mode(1), 0);
}

// Counts screen pixels that differ from the image placed as image_draw
// should place it: screen (x, y) shows image (x - x1 + vx, y - y1 + vy)
// inside the window, and the screen is 0 elsewhere.
int32_t screen_mismatches(const Image& image, bool mono_on_colour, int32_t vx, int32_t vy,
                          int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  // The loops cover the emulated screen and not the window, so stray pixels outside the window
  // count as wrong too, and a window larger than the screen is simply cut off.
  const DisplayLayout* layout = screen_graphics_layout();
  int32_t wrong = 0;
  for (int32_t y = 0; y < layout->height; ++y) {
    for (int32_t x = 0; x < layout->width; ++x) {
      // With x1 = 17 and vx = 357, screen column 17 shows image column 357. With x1 = -5 and vx =
      // 3, screen column 0 shows image column 8, because the five columns off the screen still use
      // up image columns.
      const int32_t ix = x - x1 + vx, iy = y - y1 + vy;
      uint8_t want = 0;
      if (x >= x1 && x <= x2 && y >= y1 && y <= y2 && ix >= 0 && iy >= 0 && ix < image.width &&
          iy < image.height) {
        want = image.at(ix, iy);
        // A one-plane image on the sixteen-colour type must show its set pixels as colour 15, all
        // four planes lit, and not as colour 1.
        if (mono_on_colour && want) want = 15;
      }
      if (screen_pixel(x, y) != want) ++wrong;
    }
  }
  return wrong;
}

// One row of the draw table. The type serves both the load and the mode the image is drawn in; vx
// and vy are the image pixel that belongs at the window's corner (x1, y1), and x2 and y2 are
// inclusive.
struct DrawCase {
  const char* name;
  int32_t width, height, planes;
  DisplayType type;
  ImageStore store;
  int16_t vx, vy, x1, y1, x2, y2;
};

// The sizes aim at the edges of bytes and windows. A width of 643 leaves 3 pixels in the last
// byte, and with vx = 5 the image ends at screen column 637, so columns 638 and 639 must stay
// black.
const DrawCase draw_cases[] = {
    {"odd width, whole screen", 643, 500, 1, 6, store_conventional, 5, 3, 0, 0, 639, 479},
    {"unaligned origin and window, EMS", 1000, 300, 1, 6, store_ems, 357, 11, 17, 9, 600, 400},
    {"tiny image from disk", 9, 5, 1, 6, store_disk, 0, 0, 0, 0, 639, 479},
    {"one pixel on CGA", 1, 1, 1, 1, store_conventional, 0, 0, 0, 0, 639, 199},
    {"sixteen colours, window off the screen", 700, 400, 4, 5, store_conventional, 3, 50, -5, -7,
     700, 400},
    {"one plane on the colour EGA", 100, 50, 1, 5, store_ems, 0, 0, 0, 0, 639, 349},
    {"Hercules from disk", 800, 400, 1, 9, store_disk, 1, 1, 0, 0, 719, 347},
    {"origin past the image edge", 200, 100, 1, 6, store_conventional, 150, 90, 0, 0, 639, 479},
};

class DrawTest : public ::testing::TestWithParam<DrawCase> {};

TEST_P(DrawTest, StoredImageReachesTheScreenExactly) {
  const DrawCase& c = GetParam();
  pcxtest::ScratchDir dir;
  const Image image = pcxtest::noise_image(c.width, c.height, 7, c.planes);
  pcxtest::write_file("img.pcx", pcxtest::encode_pcx(image));
  // The disk store has to be open before an image can go into it; the two memory stores need no
  // such step.
  if (c.store == store_disk) { ASSERT_EQ(disk_store_open("", 0), 0); }
  const Budgets before = budgets();

  StoredImage stored;
  // A successful load returns the display type the image was made for; failures are negative.
  ASSERT_EQ(pcx_load_image(c.store, "img.pcx", stored, c.type), c.type);
  EXPECT_EQ(stored.bytes, image_bytes_needed(c.type, static_cast<int16_t>(c.width),
                                             static_cast<int16_t>(c.height)));
  if (c.store == store_conventional) {
    EXPECT_EQ(store_free_bytes(store_conventional), before.conventional - stored.bytes);
  }
  if (c.store == store_ems) {
    // EMS is handed out in whole pages of 16384 bytes. The 1000 x 300 image needs (125 + 2) * 300
    // = 38100 bytes, which takes 3 pages, so the budget falls by 49152.
    EXPECT_EQ(store_free_bytes(store_ems), before.ems - (stored.bytes + 16383) / 16384 * 16384);
  }

  // The mode is entered after the load, so the stored image also has to survive a reset of the
  // simulated display.
  enter_mode(c.type);
  ASSERT_EQ(image_draw(stored, c.vx, c.vy, c.x1, c.y1, c.x2, c.y2, 0), 0);
  EXPECT_EQ(
      screen_mismatches(image, c.planes == 1 && c.type == 5, c.vx, c.vy, c.x1, c.y1, c.x2, c.y2),
      0);

  EXPECT_EQ(image_free(stored), 0);
  EXPECT_EQ(budgets(), before);
  if (c.store == store_disk) disk_store_close(0);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, and names must be
// unique within the suite. "odd width, whole screen" becomes "odd_width__whole_screen", so two
// rows must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Images, DrawTest, ::testing::ValuesIn(draw_cases), [](const auto& row) {
  std::string n = row.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// Runs that go on from one line into the next, and over the planes of a
// line: white rows between noisy ones make runs that cross line ends.
TEST(PcxLoader, RunsCarryAcrossLineEnds) {
  pcxtest::ScratchDir dir;
  for (const int32_t planes : {1, 4}) {
    pcxtest::Image image = pcxtest::noise_image(304, 60, 4, planes);
    for (int32_t y = 0; y < image.height; ++y) {
      // Rows 0, 3, 6 and so on keep their noise. At 304 pixels a plane's row is 38 bytes, already
      // even, so no zero padding breaks a run: two white rows give 76 bytes of 0xFF, and a run of
      // 63 started at the first ends 25 bytes into the second.
      if (y % 3 == 0) continue;
      for (int32_t x = 0; x < image.width; ++x) {
        // Colour 15 sets the bit in all four planes, so a white row is 0xFF from its first plane
        // to its last and runs cross the plane borders as well.
        image.colour[image.cell(x, y)] = planes == 4 ? 15 : 1;
      }
    }
    const DisplayType type = planes == 4 ? 5 : 6;
    pcxtest::write_file("img.pcx", pcxtest::encode_pcx(image, {.runs_across_lines = true}));
    StoredImage stored;
    ASSERT_EQ(pcx_load_image(store_conventional, "img.pcx", stored, type), type) << planes;
    enter_mode(type);
    ASSERT_EQ(image_draw(stored, 0, 0, 0, 0, 639, 479, 0), 0);
    EXPECT_EQ(screen_mismatches(image, false, 0, 0, 0, 0, 639, 479), 0) << planes;
    image_free(stored);
  }
}

// An encoder of netpbm's, independent of ours, writes the file.
TEST(PcxLoader, ReadsNetpbmFiles) {
  ASSERT_TRUE(testsupport::tool_installed("ppmtopcx"));
  pcxtest::ScratchDir dir;
  const Image image = pcxtest::noise_image(333, 222, 3);
  std::string pbm = "P4\n333 222\n";
  for (int32_t y = 0; y < image.height; ++y) {
    // PBM packs pixels from the high bit down and pads a row to whole bytes. 333 pixels take 42
    // bytes, the last holding 5 pixels; the inner loop stops there and leaves the other 3 bits 0.
    for (int32_t xb = 0; xb < (image.width + 7) / 8; ++xb) {
      uint8_t byte = 0;
      for (int32_t b = 0; b < 8 && xb * 8 + b < image.width; ++b) {
        // PBM's 1 is black, the viewer's 1 is white: ppmtopcx keeps black as
        // colour 0, so write the inverse.
        if (!image.at(xb * 8 + b, y)) byte |= static_cast<uint8_t>(0x80 >> b);
      }
      pbm.push_back(static_cast<char>(byte));
    }
  }
  pcxtest::write_file("img.pbm", pbm);
  // The relative names work because ScratchDir has made its directory the current one, which the
  // shell inherits.
  ASSERT_EQ(std::system("ppmtopcx img.pbm > img.pcx 2>/dev/null"), 0);
  StoredImage stored;
  ASSERT_EQ(pcx_load_image(store_conventional, "img.pcx", stored, 6), 6);
  enter_mode(6);
  ASSERT_EQ(image_draw(stored, 0, 0, 0, 0, 639, 479, 0), 0);
  EXPECT_EQ(screen_mismatches(image, false, 0, 0, 0, 0, 639, 479), 0);
  image_free(stored);
}

TEST(PcxHeader, ReadsOnlyPcxFiles) {
  pcxtest::ScratchDir dir;
  // The origin is off zero, and negative in y, to show that the corners are read as signed 16-bit
  // values: xmax = 5 + 20 - 1 = 24 and ymax = -3 + 10 - 1 = 6. The 20 pixels fill 3 bytes, rounded
  // up to 4 per line.
  std::string good = pcxtest::encode_pcx(pcxtest::noise_image(20, 10, 1), {.xmin = 5, .ymin = -3});
  pcxtest::write_file("good.pcx", good);
  // One byte less than the 128-byte header.
  pcxtest::write_file("short.pcx", good.substr(0, 127));
  std::string wrong = good;
  wrong[0] = 11;
  pcxtest::write_file("wrong.pcx", wrong);
  ASSERT_EQ(::mkdir("dir.pcx", 0700), 0);

  PcxHeader h{};
  ASSERT_EQ(pcx_read_header("good.pcx", h), 0);
  EXPECT_EQ(h.xmin, 5);
  EXPECT_EQ(h.ymin, -3);
  EXPECT_EQ(h.xmax, 24);
  EXPECT_EQ(h.ymax, 6);
  EXPECT_EQ(h.planes, 1);
  EXPECT_EQ(h.bytes_per_line, 4);
  for (const char* name : {"missing.pcx", "short.pcx", "wrong.pcx", "dir.pcx", ""}) {
    EXPECT_NE(pcx_read_header(name, h), 0) << name;
  }
}

// The damage function edits a copy of one good 100 x 40 file, so a row shows just the bytes that
// make it bad.
struct MalformedCase {
  const char* name;
  std::function<void(std::string&)> damage;
  DisplayType type;
};

// The offsets follow encode_pcx: 2 encoding, 3 bits per pixel, 4 to 10 the corners, 65 planes, 66
// bytes per line. Twelve bytes per line hold 96 pixels, too few for 100. The last row leaves the
// file alone, since there the type is what must be refused.
const MalformedCase malformed_cases[] = {
    {"xmax below xmin",
     [](std::string& f) {
       pcxtest::set_le16(f, 4, 10);
       pcxtest::set_le16(f, 8, 5);
     },
     6},
    {"width overflows 16 bits",
     [](std::string& f) {
       // As signed values these are -32768 and 32767, a width of 65536, which 16 bits would cut to
       // 0.
       pcxtest::set_le16(f, 4, 0x8000);
       pcxtest::set_le16(f, 8, 0x7FFF);
     },
     6},
    {"height overflows 16 bits",
     [](std::string& f) {
       // From -32767 to 32767 is 65535 rows, which would read as -1 in a signed 16-bit value.
       pcxtest::set_le16(f, 6, 0x8001);
       pcxtest::set_le16(f, 10, 0x7FFF);
     },
     6},
    {"bytes per line too small", [](std::string& f) { pcxtest::set_le16(f, 66, 12); }, 6},
    {"truncated data", [](std::string& f) { f.resize(f.size() / 2); }, 6},
    {"only the header", [](std::string& f) { f.resize(128); }, 6},
    {"absurd size for the data",
     [](std::string& f) {
       // An 8000 x 2000 image needs (1000 + 2) * 2000 = 2,004,000 bytes. That is within the EMS
       // budget, so there the load has to fail for the missing data and not for want of room.
       pcxtest::set_le16(f, 8, 7999);
       pcxtest::set_le16(f, 10, 1999);
       pcxtest::set_le16(f, 66, 1000);
     },
     6},
    {"eight bits per pixel", [](std::string& f) { f[3] = 8; }, 6},
    {"three planes", [](std::string& f) { f[65] = 3; }, 5},
    {"four planes on a two-colour type", [](std::string& f) { f[65] = 4; }, 6},
    {"not run-length encoded", [](std::string& f) { f[2] = 0; }, 6},
    {"display type the kit lacks", [](std::string&) {}, 3},
};

TEST(PcxLoader, MalformedFilesFailWithNothingAllocated) {
  pcxtest::ScratchDir dir;
  const std::string good = pcxtest::encode_pcx(pcxtest::noise_image(100, 40, 2));
  // Opened first, so that a failed load into the disk store is the file's doing and not that of a
  // closed store.
  ASSERT_EQ(disk_store_open("", 0), 0);
  const Budgets before = budgets();
  for (const MalformedCase& c : malformed_cases) {
    std::string file = good;
    c.damage(file);
    pcxtest::write_file("bad.pcx", file);
    for (int16_t store : {store_conventional, store_ems, store_disk}) {
      // A new object per load, so the fields checked below hold what this load left and nothing
      // from an earlier one.
      StoredImage image;
      EXPECT_LT(pcx_load_image(store, "bad.pcx", image, c.type), 0)
          << c.name << ", store " << store;
      EXPECT_EQ(image.loaded, 0) << c.name;
      EXPECT_EQ(image.memory, nullptr) << c.name;
      EXPECT_EQ(budgets(), before) << c.name;
    }
  }
  EXPECT_EQ(disk_store_close(0), 0);
}

TEST(ImageStores, BudgetsAndNeeds) {
  // A row of one plane takes width / 8 bytes, rounded down, plus 2. Width 7 therefore gives 0 + 2
  // bytes, and type 5 counts four planes.
  EXPECT_EQ(image_bytes_needed(6, 1000, 1000), (125 + 2) * 1000);
  EXPECT_EQ(image_bytes_needed(5, 1000, 1000), (125 + 2) * 4 * 1000);
  EXPECT_EQ(image_bytes_needed(9, 7, 3), (0 + 2) * 3);
  EXPECT_LT(image_bytes_needed(3, 100, 100), 0);
  EXPECT_LT(image_bytes_needed(display_none, 100, 100), 0);
  EXPECT_LT(image_bytes_needed(6, 0, 100), 0);
  EXPECT_LT(image_bytes_needed(6, 100, -5), 0);
  EXPECT_EQ(store_free_bytes(store_conventional), 600000);
  EXPECT_EQ(store_free_bytes(store_ems), 16 * 1024 * 1024);
  EXPECT_EQ(ems_present(), 0);
  EXPECT_LT(store_free_bytes(store_disk), 0);  // not open
  EXPECT_LT(store_free_bytes(3), 0);
}

TEST(ImageStores, ConventionalHoldsAnExactFitButNoMore) {
  pcxtest::ScratchDir dir;
  // (624 / 8 + 2) x 7500 = 600,000 bytes: all of conventional memory.
  pcxtest::write_file("fit.pcx", pcxtest::encode_pcx(pcxtest::blank_image(624, 7500)));
  pcxtest::write_file("one.pcx", pcxtest::encode_pcx(pcxtest::blank_image(8, 1)));
  StoredImage fit, one;
  ASSERT_EQ(pcx_load_image(store_conventional, "fit.pcx", fit, 6), 6);
  EXPECT_EQ(store_free_bytes(store_conventional), 0);
  // Even the 3 bytes of an 8 x 1 image are refused once the budget is at 0.
  EXPECT_EQ(pcx_load_image(store_conventional, "one.pcx", one, 6), kit_error_room);
  image_free(fit);
  EXPECT_EQ(store_free_bytes(store_conventional), 600000);
}

TEST(DiskStore, SwapFileLeavesNoNameAndDiesWithTheStore) {
  pcxtest::ScratchDir dir;
  const Image image = pcxtest::noise_image(300, 200, 9);
  pcxtest::write_file("img.pcx", pcxtest::encode_pcx(image));
  // The result is a status and not a truth value: 0 means open, anything else closed.
  EXPECT_NE(disk_store_is_open(), 0);
  ASSERT_EQ(disk_store_open("", 0), 0);
  EXPECT_EQ(disk_store_open("", 0), 0);  // already open
  EXPECT_EQ(disk_store_is_open(), 0);
  const int32_t free_bytes = store_free_bytes(store_disk);
  EXPECT_GT(free_bytes, 0);
  EXPECT_EQ(free_bytes % 16384, 0);
  // Checked while the store is open: the swap file already has no name in the directory.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"img.pcx"});

  StoredImage stored;
  ASSERT_EQ(pcx_load_image(store_disk, "img.pcx", stored, 6), 6);
  // Bytes rounded up to whole pages: (37 + 2) * 200 = 7800 bytes take 1 page.
  EXPECT_EQ(stored.pages, 1 + (stored.bytes - 1) / 16384);
  enter_mode(6);
  ASSERT_EQ(image_draw(stored, 0, 0, 0, 0, 639, 479, 0), 0);
  EXPECT_EQ(screen_mismatches(image, false, 0, 0, 0, 0, 639, 479), 0);

  EXPECT_EQ(disk_store_close(0), 0);
  EXPECT_NE(disk_store_is_open(), 0);
  // Closing the store takes the image's contents with it, so the draw is refused, yet the image
  // can still be freed without an error.
  EXPECT_EQ(image_draw(stored, 0, 0, 0, 0, 639, 479, 0), kit_error_store);
  EXPECT_EQ(image_free(stored), 0);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"img.pcx"});

  EXPECT_EQ(disk_store_open("no/such/dir", 0), kit_error_store);
  // Without write permission no swap file can be created. The permission is given back below,
  // before the directory is left.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  if (::access(".", W_OK) != 0) {  // root may write anyway
    EXPECT_EQ(disk_store_open("", 0), kit_error_store);
  }
  ::chmod(dir.path().c_str(), 0700);
  disk_store_close(0);
}

TEST(DiskStore, NothingLeftWhenEndedBySignal) {
  pcxtest::ScratchDir dir;
  pcxtest::write_file("img.pcx", pcxtest::encode_pcx(pcxtest::noise_image(300, 200, 9)));
  // A program could tidy up on SIGTERM, but SIGKILL cannot be caught, so the swap file's name must
  // be gone before the signal comes.
  for (int sig : {SIGTERM, SIGKILL}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child raises the signal only once the image is in the store. If a step fails it leaves
    // by _exit, which skips the exit handlers inherited from the test program, and the parent sees
    // a normal exit instead of a signal.
    if (child == 0) {
      StoredImage stored;
      if (disk_store_open("", 0) == 0 && pcx_load_image(store_disk, "img.pcx", stored, 6) == 6)
        ::raise(sig);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended without the signal";
    EXPECT_EQ(dir.names(), std::vector<std::string>{"img.pcx"});
  }
}

TEST(Display, DrawsOnlyInTheImagesOwnGraphicsMode) {
  pcxtest::ScratchDir dir;
  pcxtest::write_file("img.pcx", pcxtest::encode_pcx(pcxtest::noise_image(50, 50, 1)));
  StoredImage stored;
  ASSERT_EQ(pcx_load_image(store_conventional, "img.pcx", stored, 6), 6);
  simgfx::reset();
  // Choosing a type does not leave text mode; only display_set_mode(1) does, so the first draw is
  // refused.
  ASSERT_EQ(display_set_type(6), 0);
  EXPECT_EQ(image_draw(stored, 0, 0, 0, 0, 639, 479, 0), kit_error_mode);  // text mode
  ASSERT_EQ(display_set_mode(1), 0);
  EXPECT_EQ(image_draw(stored, 0, 0, 0, 0, 639, 479, 1), kit_error_argument);  // no page 1
  EXPECT_EQ(image_draw(stored, 0, 0, 10, 0, 9, 479, 0), kit_error_argument);   // empty window
  EXPECT_EQ(image_draw(stored, 0, 0, 0, 0, 639, 479, 0), 0);
  ASSERT_EQ(display_set_type(1), 0);
  ASSERT_EQ(display_set_mode(1), 0);
  EXPECT_EQ(image_draw(stored, 0, 0, 0, 0, 639, 199, 0), kit_error_mode);  // made for type 6
  // A refused type leaves the one chosen before, type 1, in force.
  EXPECT_EQ(display_set_type(26), kit_error_type);
  EXPECT_EQ(display_current_type(), 1);
  image_free(stored);
  EXPECT_EQ(image_draw(stored, 0, 0, 0, 0, 639, 199, 0), kit_error_mode);
  // A second free reports an error, so a caller can tell it from the first.
  EXPECT_EQ(image_free(stored), kit_error_argument);
}

TEST(Display, HerculesPortTakesOneOrThree) {
  // Values other than 1 and 3 are accepted but give port 1. The 2 comes right after the 3 to show
  // that such a value sets the port back to 1 and does not keep the last one.
  for (auto [value, port] : {std::pair<int16_t, int16_t>{0, 1}, {1, 1}, {3, 3}, {2, 1}, {-1, 1}}) {
    EXPECT_EQ(hercules_allow_graphics(value), 0);
    EXPECT_EQ(hercules_port_value(), port) << value;
  }
}

TEST(Display, TitleKeepsUtf8AndHidesControlBytes) {
  display_set_title("pcxshow", "caf\xc3\xa9.pcx");
  EXPECT_STREQ(display_title(), "pcxshow - caf\xc3\xa9.pcx");
  // The escape byte, 0xFF and a 0xC3 with no continuation byte after it turn into one question
  // mark apiece; the printable "[2J" stays. In the first title 0xC3 0xA9 is a complete character
  // and is kept.
  display_set_title("pcxshow", "a\x1b[2Jb\xff\xc3.pcx");
  EXPECT_STREQ(display_title(), "pcxshow - a?[2Jb??.pcx");
}

}  // namespace
