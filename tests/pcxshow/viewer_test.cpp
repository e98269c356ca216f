// SPDX-License-Identifier: MIT
// The viewer's entry and key loop on the simulated display: exit codes, the
// adapter table, the store choice, and where each key puts the view.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <string>
#include <vector>

#include "kits/console/console_kit.h"
#include "kits/printer/printer_port.h"
#include "kits/sim/graphics_sim.h"
#include "kits/sim/sim_kit.h"
#include "pcxshow/pcxshow_entry.h"
#include "tests/pcxshow/pcx_fixture.h"

namespace {

using pcxtest::Image;
using simgfx::scan;

// Enter, space and the plain characters in the tables are character codes; the arrow, paging and
// function keys go through scan, which builds the key value from a scan code.
constexpr int16_t esc = kKeyEsc, enter = 13, space = 32;
const int16_t up = scan(0x48), down = scan(0x50), left = scan(0x4B), right = scan(0x4D),
              pgup = scan(0x49), pgdn = scan(0x51), home = scan(0x47), end = scan(0x4F),
              ctrl_left = scan(0x73), ctrl_right = scan(0x74), ctrl_home = scan(0x77),
              ctrl_end = scan(0x75), ctrl_pgup = scan(0x84), ctrl_pgdn = scan(0x76),
              f1 = scan(0x3B);

// The adapters the simulated detection can report. MDA, MCGA and the empty one have no supported
// graphics display, and the exit table expects the same message for all three.
const AdapterInfo vga{adapter_vga, monitor_colour, 0, 0};
const AdapterInfo cga{adapter_cga, monitor_colour, 0, 0};
const AdapterInfo ega_mono{adapter_ega, monitor_mono, 0, 0};
const AdapterInfo ega_colour{adapter_ega, monitor_colour, 0, 0};
const AdapterInfo hercules{adapter_hercules, monitor_mono, 0, 0};
const AdapterInfo mda{1, monitor_mono, 0, 0};
const AdapterInfo mcga{4, monitor_colour, 0, 0};
const AdapterInfo none{};

// The arguments are taken by value because argv needs writable characters. The pointers stay good
// as long as args is not changed after they are gathered; the closing null is not part of the
// count.
int run_pcxshow(std::vector<std::string> args) {
  args.insert(args.begin(), "pcxshow");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return pcxshow_main(static_cast<int>(args.size()), argv.data());
}

class Viewer : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    simgfx::reset();
    graphics_kit_reset();
    printer_reset();
  }
  // Runs after the test body, so it sees the stores as the last run of the program left them: both
  // budgets full and the disk store closed.
  void TearDown() override {
    // Every run gives back what it took.
    EXPECT_EQ(store_free_bytes(store_conventional), 600000);
    EXPECT_EQ(store_free_bytes(store_ems), 16 * 1024 * 1024);
    EXPECT_NE(disk_store_is_open(), 0);
  }
  // Made before SetUp, so the files a test writes and the LPT1 it prints to lie in a directory of
  // its own.
  pcxtest::ScratchDir dir;
};

// The frame the user should see with the view at (vx, vy): the image in the
// window (0, 0)-(x2, y2), black around it.
int32_t frame_mismatches(const simgfx::Frame& frame, const Image& image, int32_t vx, int32_t vy) {
  // The smaller of image and screen: a 300 x 200 image on a 640 x 480 screen gives a window ending
  // at (299, 199). The view must keep the window inside the image, as at() checks no bounds; at vx
  // = 360 the last column read is 360 + 639 = 999.
  const int32_t x2 = std::min<int32_t>(image.width, frame.width) - 1;
  const int32_t y2 = std::min<int32_t>(image.height, frame.height) - 1;
  int32_t wrong = 0;
  for (int32_t y = 0; y < frame.height; ++y) {
    for (int32_t x = 0; x < frame.width; ++x) {
      const uint8_t want = (x <= x2 && y <= y2) ? image.at(vx + x, vy + y) : 0;
      if (frame.at(x, y) != want) ++wrong;
    }
  }
  return wrong;
}

struct Origin {
  int32_t x, y;
};

// There are as many views as keys: the first view is the one before any key, and the last key ends
// the program and adds none.
struct KeyCase {
  const char* name;
  int32_t width, height;
  AdapterInfo adapter;
  std::vector<int16_t> keys;  // the last one ends the view
  std::vector<Origin> views;  // the view at each key wait
};

// The furthest view is the image size less the screen size: 1000 - 640 = 360 and 1000 - 480 = 520
// on VGA, 280 and 652 on Hercules. Moves are cut to that, so the fifth down goes from 512 to 520.
// Two minus keys take the steps from 32 and 128 to 8 and 32, and a third changes nothing. After
// the plus keys the step across is 256, so right goes from 64 to 320.
const std::vector<KeyCase> key_cases = {
    {"down moves 128 lines", 1000, 1000, vga, {down, down, enter}, {{0, 0}, {0, 128}, {0, 256}}},
    {"down stops at the bottom",
     1000,
     1000,
     vga,
     {down, down, down, down, down, enter},
     {{0, 0}, {0, 128}, {0, 256}, {0, 384}, {0, 512}, {0, 520}}},
    {"end shows the right edge", 1000, 1000, vga, {end, home, enter}, {{0, 0}, {360, 0}, {0, 0}}},
    {"home goes to the left edge and keeps the line",
     1000,
     1000,
     vga,
     {down, end, home, enter},
     {{0, 0}, {0, 128}, {360, 128}, {0, 128}}},
    {"right and left by 32, not below 0",
     1000,
     1000,
     vga,
     {right, right, left, left, left, enter},
     {{0, 0}, {32, 0}, {64, 0}, {32, 0}, {0, 0}, {0, 0}}},
    {"up stops at the top",
     1000,
     1000,
     vga,
     {up, pgdn, up, enter},
     {{0, 0}, {0, 0}, {0, 480}, {0, 352}}},
    {"pages by the window",
     1000,
     1000,
     vga,
     {pgdn, pgdn, pgup, ctrl_right, ctrl_right, ctrl_left, enter},
     {{0, 0}, {0, 480}, {0, 520}, {0, 40}, {360, 40}, {360, 40}, {0, 40}}},
    {"corners",
     1000,
     1000,
     vga,
     {ctrl_pgdn, ctrl_home, ctrl_end, ctrl_pgup, enter},
     {{0, 0}, {360, 520}, {0, 0}, {0, 520}, {360, 0}}},
    {"plus doubles the steps up to 256",
     1000,
     1000,
     vga,
     {'+', right, '+', '+', '+', '+', right, down, enter},
     {{0, 0}, {0, 0}, {64, 0}, {64, 0}, {64, 0}, {64, 0}, {64, 0}, {320, 0}, {320, 520}}},
    {"minus halves the steps down to 8",
     1000,
     1000,
     vga,
     {'-', '-', '-', right, down, enter},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {8, 0}, {8, 32}}},
    {"other keys change nothing",
     1000,
     1000,
     vga,
     {down, f1, 'a', scan(0x8D), enter},
     {{0, 0}, {0, 128}, {0, 128}, {0, 128}, {0, 128}}},
    {"640x400 on CGA",
     640,
     400,
     cga,
     {down, down, down, ctrl_pgdn, space},
     {{0, 0}, {0, 128}, {0, 200}, {0, 200}, {0, 200}}},
    {"smaller than the screen stays put",
     300,
     200,
     vga,
     {down, right, end, ctrl_pgdn, ctrl_end, pgdn, enter},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    {"Hercules screen", 1000, 1000, hercules, {end, ctrl_end, esc}, {{0, 0}, {280, 0}, {0, 652}}},
    {"CGA screen", 1000, 1000, cga, {end, ctrl_end, esc}, {{0, 0}, {360, 0}, {0, 800}}},
    {"EGA screen", 1000, 1000, ega_mono, {end, ctrl_end, esc}, {{0, 0}, {360, 0}, {0, 650}}},
};

TEST_F(Viewer, KeysMoveTheViewAsTheTableSays) {
  for (const KeyCase& c : key_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.keys.size(), c.views.size());
    // Drops the frames, events and keys of the row before; without it the frame count below would
    // include them.
    simgfx::reset();
    simgfx::set_adapter(c.adapter);
    simgfx::keys(c.keys);
    const Image image = pcxtest::noise_image(c.width, c.height, 11);
    pcxtest::write_file("view.pcx", pcxtest::encode_pcx(image));
    EXPECT_EQ(run_pcxshow({"view.pcx"}), 0);
    // This event would mean that the program asked for a key after the last one, so that key did
    // not end the view.
    EXPECT_FALSE(simgfx::has_event("keys exhausted"));
    const auto& frames = simgfx::frames();
    // The loop below uses one index for both lists, so a differing count has to stop the test
    // here.
    ASSERT_EQ(frames.size(), c.views.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frame_mismatches(frames[i], image, c.views[i].x, c.views[i].y), 0)
          << "at key wait " << i << ", expected the view at (" << c.views[i].x << ", "
          << c.views[i].y << ")";
    }
  }
}

// What one run of the program must do. The args leave out the program name, which run_pcxshow puts
// in front.
struct ExitCase {
  const char* name;
  AdapterInfo adapter;
  std::vector<std::string> args;
  std::vector<int16_t> keys;
  int exit_code;
  const char* window;   // the "mode 1 ..." event expected, or nullptr for none
  std::string error;    // all of standard error
  bool detects;         // the adapter is looked for
  bool prints = false;  // bytes reach LPT1
};

// The length n includes the four characters of ".pcx" and must be at least 4, or the subtraction
// wraps around. For 63 it gives 59 letters and the ending.
std::string long_name(size_t n) { return std::string(n - 4, 'n') + ".pcx"; }

// These strings are used while exit_cases is being built, so they must stand above it: objects in
// one source file are initialised in the order they are defined.
const std::string no_display =
    "pcxshow: no graphics display to show the image on: no supported adapter\n";
const std::string too_long = "pcxshow: file name longer than 63 characters";

// Two rules run through the rows. A run that fails to show an image exits with 1, while a print
// run exits with 0 even when nothing is printed, and only standard error tells. The adapter is
// looked for only after the file has passed its first checks, and not at all for a print, so
// detects also records how far a run came. An unknown second word such as PRINT shows the image.
const std::vector<ExitCase> exit_cases = {
    {"no arguments",
     vga,
     {},
     {},
     1,
     nullptr,
     "pcxshow: no image file given (usage: pcxshow FILE [DPRINT | LPRINT]; pcxshow --help)\n",
     false},
    {"Esc", vga, {"mono.pcx"}, {down, esc}, 0, "mode 1 type 6 \"pcxshow - mono.pcx\"", "", true},
    {"Enter", vga, {"mono.pcx"}, {enter}, 0, "mode 1 type 6", "", true},
    {"Space", vga, {"mono.pcx"}, {space}, 0, "mode 1 type 6", "", true},
    // The file is looked at before the display.
    {"missing file",
     vga,
     {"missing.pcx"},
     {},
     1,
     nullptr,
     "pcxshow: missing.pcx: no such file\n",
     false},
    {"missing file, no display",
     none,
     {"missing.pcx"},
     {},
     1,
     nullptr,
     "pcxshow: missing.pcx: no such file\n",
     false},
    {"a directory",
     vga,
     {"folder"},
     {},
     1,
     nullptr,
     "pcxshow: folder: is a directory, not an image\n",
     false},
    {"under 128 bytes",
     vga,
     {"tiny.pcx"},
     {},
     1,
     nullptr,
     "pcxshow: tiny.pcx: too short for a PCX file (100 bytes)\n",
     false},
    {"not a PCX", vga, {"text.pcx"}, {}, 1, nullptr, "pcxshow: text.pcx: not a PCX file\n", false},
    {"malformed sizes",
     vga,
     {"bad.pcx"},
     {},
     1,
     nullptr,
     "pcxshow: bad.pcx: the header's image sizes are out of range\n",
     true},
    {"16 colours on VGA",
     vga,
     {"colour.pcx"},
     {},
     1,
     nullptr,
     "pcxshow: colour.pcx: not a one-bit PCX image that this display can show\n",
     true},
    {"data cut short",
     vga,
     {"cut.pcx"},
     {},
     1,
     nullptr,
     "pcxshow: cut.pcx: the image data is cut short or cannot be read\n",
     true},
    {"16 colours on colour EGA", ega_colour, {"colour.pcx"}, {enter}, 0, "mode 1 type 5", "", true},
    {"monochrome EGA", ega_mono, {"mono.pcx"}, {enter}, 0, "mode 1 type 4", "", true},
    {"CGA", cga, {"mono.pcx"}, {enter}, 0, "mode 1 type 1", "", true},
    {"Hercules", hercules, {"mono.pcx"}, {enter}, 0, "mode 1 type 9", "", true},
    {"no adapter", none, {"mono.pcx"}, {}, 1, nullptr, no_display, true},
    {"MDA", mda, {"mono.pcx"}, {}, 1, nullptr, no_display, true},
    {"MCGA", mcga, {"mono.pcx"}, {}, 1, nullptr, no_display, true},
    {"free memory exactly the need",
     vga,
     {"fit.pcx"},
     {},
     1,
     nullptr,
     "pcxshow: fit.pcx: no store has room for the image\n",
     true},
    {"one row less fits", vga, {"fit1.pcx"}, {enter}, 0, "mode 1 type 6", "", true},
    {"needs the disk store", vga, {"big.pcx"}, {ctrl_pgdn, enter}, 0, "mode 1 type 6", "", true},
    {"draw refused",
     vga,
     {"mono.pcx"},
     {},
     1,
     "mode 1 refused",
     "pcxshow: mono.pcx: cannot show the image: the window cannot be opened or the draw failed\n",
     true},
    {"name of 63 characters", vga, {long_name(63)}, {enter}, 0, "mode 1 type 6", "", true},
    {"name of 64 characters", vga, {long_name(64)}, {}, 1, nullptr, too_long + "\n", false},
    {"other keyword shows", vga, {"mono.pcx", "PRINT"}, {enter}, 0, "mode 1 type 6", "", true},
    {"lprint in lower case prints", vga, {"mono.pcx", "lprint"}, {}, 0, nullptr, "", false, true},
    {"DPRINT prints", vga, {"mono.pcx", "DPRINT", "extra"}, {}, 0, nullptr, "", false, true},
    {"a long name to print is refused",
     vga,
     {long_name(64), "LPRINT"},
     {},
     0,
     nullptr,
     too_long + "; nothing printed\n",
     false},
    {"a missing file to print",
     vga,
     {"missing.pcx", "LPRINT"},
     {},
     0,
     nullptr,
     "pcxshow: missing.pcx: no such file; nothing printed\n",
     false},
    {"not a PCX to print",
     vga,
     {"text.pcx", "DPRINT"},
     {},
     0,
     nullptr,
     "pcxshow: text.pcx: not a PCX file, or its header gives no image; nothing printed\n",
     false},
    {"16 colours to print",
     vga,
     {"colour.pcx", "LPRINT"},
     {},
     0,
     nullptr,
     "pcxshow: colour.pcx: not a one-plane, one-bit PCX image; nothing printed\n",
     false},
    {"under 128 bytes to print",
     vga,
     {"tiny.pcx", "LPRINT"},
     {},
     0,
     nullptr,
     "pcxshow: tiny.pcx: too short for a PCX file (100 bytes); nothing printed\n",
     false},
    {"data cut short in print",
     vga,
     {"cut.pcx", "LPRINT"},
     {},
     0,
     nullptr,
     "pcxshow: cut.pcx: the image data ends or cannot be read after 2 rows; the print is "
     "incomplete\n",
     false,
     true},
    {"printer not ready",
     vga,
     {"mono.pcx", "DPRINT"},
     {},
     0,
     nullptr,
     "pcxshow: printer LPT1: a FIFO with no program reading it; nothing printed\n",
     false},
};

TEST_F(Viewer, ExitCodes) {
  pcxtest::write_file("mono.pcx", pcxtest::encode_pcx(pcxtest::noise_image(700, 500, 5)));
  pcxtest::write_file("colour.pcx", pcxtest::encode_pcx(pcxtest::noise_image(300, 200, 5, 4)));
  // Long enough to pass the length check, so it is the first byte, not 10, that gets it refused.
  pcxtest::write_file("text.pcx", std::string(200, 'x'));
  pcxtest::write_file("tiny.pcx",
                      pcxtest::encode_pcx(pcxtest::noise_image(10, 10, 5)).substr(0, 100));
  // Rows of 128 bytes, noise that takes more than that encoded: two whole
  // rows and a part.
  pcxtest::write_file("cut.pcx",
                      pcxtest::encode_pcx(pcxtest::noise_image(1024, 100, 5)).substr(0, 128 + 400));
  std::string bad = pcxtest::encode_pcx(pcxtest::noise_image(100, 100, 5));
  // As a signed value this is -16, while xmin is 0.
  pcxtest::set_le16(bad, 8, 0xFFF0);  // xmax below xmin
  pcxtest::write_file("bad.pcx", bad);
  // (624 / 8 + 2) x 7500 = 600,000 bytes, all of conventional memory.
  pcxtest::write_file("fit.pcx", pcxtest::encode_pcx(pcxtest::blank_image(624, 7500)));
  // One row less needs 599,920 bytes, the first size under the exact fit that the store choice
  // turns down.
  pcxtest::write_file("fit1.pcx", pcxtest::encode_pcx(pcxtest::blank_image(624, 7499)));
  // (32000 / 8 + 2) x 4200 bytes: more than the 16 MiB of EMS.
  pcxtest::write_file("big.pcx", pcxtest::encode_pcx(pcxtest::blank_image(32000, 4200)));
  pcxtest::write_file(long_name(63), pcxtest::encode_pcx(pcxtest::noise_image(10, 10, 5)));
  ASSERT_EQ(mkdir("folder", 0755), 0);
  // Counted once, before the first run, because the loop below puts a fresh LPT1 in place for each
  // row.
  const size_t files = dir.names().size() + 1;  // and LPT1

  for (const ExitCase& c : exit_cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so the rows need their own resets, or events, keys and
    // printer state would carry over.
    sim::reset();
    simgfx::reset();
    graphics_kit_reset();
    printer_reset();
    simgfx::set_adapter(c.adapter);
    simgfx::keys(c.keys);
    // Set in each round, so the refusal holds for its one row only.
    simgfx::refuse_mode(std::string(c.name) == "draw refused");
    // The row before may have left a FIFO or a file with printed bytes; an empty file makes any
    // size above 0 mean that this run printed.
    std::remove("LPT1");
    if (std::string(c.name) == "printer not ready") {
      ASSERT_EQ(mkfifo("LPT1", 0600), 0);  // nobody reads it
    } else {
      pcxtest::write_file("LPT1", "");
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // EXPECT and not ASSERT: leaving the test here would keep both captures running, and
    // GoogleTest allows only one of each at a time.
    EXPECT_EQ(run_pcxshow(c.args), c.exit_code);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(simgfx::has_event("keys exhausted"));
    // The row may give just the start of the event's text. The last event must be the return to
    // text mode, even when the graphics mode was refused.
    if (c.window != nullptr) {
      EXPECT_TRUE(simgfx::has_event(c.window));
      EXPECT_EQ(simgfx::events().back(), "mode 0");  // text mode again
    } else {
      EXPECT_FALSE(simgfx::has_event("mode"));
    }
    EXPECT_EQ(simgfx::has_event("adapter_detect"), c.detects);
    // The names are the files written above plus LPT1, so a swap file left in the directory would
    // raise the count.
    EXPECT_EQ(dir.names().size(), files) << "no file left behind";
    struct stat st {};
    ASSERT_EQ(lstat("LPT1", &st), 0);
    // The size says what was printed only for a regular file; the row with the FIFO is judged by
    // its error text alone.
    if (S_ISREG(st.st_mode)) { EXPECT_EQ(st.st_size > 0, c.prints) << "what reached the printer"; }
  }
}

// The need is compared with the free bytes of conventional memory, then EMS. Less than what is
// free chooses that store, more moves on to the next, and exactly as much ends the search with -1.
// The loader itself takes an exact fit, so the stricter rule belongs to the choice.
TEST_F(Viewer, StoreChoiceNeedsMoreThanAnExactFit) {
  const struct {
    int32_t needed;
    int16_t store;
  } cases[] = {
      {0, store_conventional},
      {599999, store_conventional},
      {600000, -1},  // exact fit: not enough, and no other store is tried
      {600001, store_ems},
      {16 * 1024 * 1024 - 1, store_ems},
      {16 * 1024 * 1024, -1},
      {16 * 1024 * 1024 + 1, store_disk},
      {-1, -1},  // an error from image_bytes_needed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_image_store(c.needed), c.store) << c.needed;
    // Choosing the disk store also opens it, and for the other results it must stay closed.
    EXPECT_EQ(disk_store_is_open() == 0, c.store == store_disk) << c.needed;
    // Closed again so that the next row starts without it and TearDown finds it closed.
    if (disk_store_is_open() == 0) disk_store_close(0);
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

}  // namespace
