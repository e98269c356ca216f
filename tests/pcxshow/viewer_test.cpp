// The viewer's entry and key loop on the simulated display: exit codes, the
// adapter table, the store choice, and where each key puts the view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kits/sim/graphics_sim.h"
#include "kits/sim/sim_kit.h"
#include "pcxshow/viewer.h"
#include "tests/pcxshow/pcx_fixture.h"

namespace {

using pcxtest::Image;
using simgfx::scan;

constexpr int16_t esc = 27, enter = 13, space = 32;
const int16_t up = scan(0x48), down = scan(0x50), left = scan(0x4B), right = scan(0x4D),
              pgup = scan(0x49), pgdn = scan(0x51), home = scan(0x47), end = scan(0x4F),
              ctrl_left = scan(0x73), ctrl_right = scan(0x74), ctrl_home = scan(0x77),
              ctrl_end = scan(0x75), ctrl_pgup = scan(0x84), ctrl_pgdn = scan(0x76), f1 = scan(0x3B);

const AdapterInfo vga{adapter_vga, monitor_colour, 0, 0};
const AdapterInfo cga{adapter_cga, monitor_colour, 0, 0};
const AdapterInfo ega_mono{adapter_ega, monitor_mono, 0, 0};
const AdapterInfo ega_colour{adapter_ega, monitor_colour, 0, 0};
const AdapterInfo hercules{adapter_hercules, monitor_mono, 0, 0};
const AdapterInfo mda{1, monitor_mono, 0, 0};
const AdapterInfo mcga{4, monitor_colour, 0, 0};
const AdapterInfo none{};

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
  }
  void TearDown() override {
    // Every run gives back what it took.
    EXPECT_EQ(store_free_bytes(store_conventional), 600000);
    EXPECT_EQ(store_free_bytes(store_ems), 16 * 1024 * 1024);
    EXPECT_NE(disk_store_is_open(), 0);
  }
  pcxtest::ScratchDir dir;
};

// The frame the user should see with the view at (vx, vy): the image in the
// window (0, 0)-(x2, y2), black around it.
int32_t frame_mismatches(const simgfx::Frame& frame, const Image& image, int32_t vx, int32_t vy) {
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

struct KeyCase {
  const char* name;
  int32_t width, height;
  AdapterInfo adapter;
  std::vector<int16_t> keys;   // the last one ends the view
  std::vector<Origin> views;   // the view at each key wait
};

const std::vector<KeyCase> key_cases = {
    {"down moves 128 lines", 1000, 1000, vga, {down, down, enter}, {{0, 0}, {0, 128}, {0, 256}}},
    {"down stops at the bottom", 1000, 1000, vga, {down, down, down, down, down, enter},
     {{0, 0}, {0, 128}, {0, 256}, {0, 384}, {0, 512}, {0, 520}}},
    {"end shows the right edge", 1000, 1000, vga, {end, home, enter}, {{0, 0}, {360, 0}, {0, 0}}},
    {"right and left by 32, not below 0", 1000, 1000, vga, {right, right, left, left, left, enter},
     {{0, 0}, {32, 0}, {64, 0}, {32, 0}, {0, 0}, {0, 0}}},
    {"up stops at the top", 1000, 1000, vga, {up, pgdn, up, enter}, {{0, 0}, {0, 0}, {0, 480}, {0, 352}}},
    {"pages by the window", 1000, 1000, vga, {pgdn, pgdn, pgup, ctrl_right, ctrl_right, ctrl_left, enter},
     {{0, 0}, {0, 480}, {0, 520}, {0, 40}, {360, 40}, {360, 40}, {0, 40}}},
    {"corners", 1000, 1000, vga, {ctrl_pgdn, ctrl_home, ctrl_end, ctrl_pgup, enter},
     {{0, 0}, {360, 520}, {0, 0}, {0, 520}, {360, 0}}},
    {"plus doubles the steps up to 256", 1000, 1000, vga, {'+', right, '+', '+', '+', '+', right, down, enter},
     {{0, 0}, {0, 0}, {64, 0}, {64, 0}, {64, 0}, {64, 0}, {64, 0}, {320, 0}, {320, 520}}},
    {"minus halves the steps down to 8", 1000, 1000, vga, {'-', '-', '-', right, down, enter},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {8, 0}, {8, 32}}},
    {"other keys change nothing", 1000, 1000, vga, {down, f1, 'a', scan(0x8D), enter},
     {{0, 0}, {0, 128}, {0, 128}, {0, 128}, {0, 128}}},
    {"640x400 on CGA", 640, 400, cga, {down, down, down, ctrl_pgdn, space},
     {{0, 0}, {0, 128}, {0, 200}, {0, 200}, {0, 200}}},
    {"smaller than the screen stays put", 300, 200, vga, {down, right, end, ctrl_pgdn, ctrl_end, pgdn, enter},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    {"Hercules screen", 1000, 1000, hercules, {end, ctrl_end, esc}, {{0, 0}, {280, 0}, {0, 652}}},
};

TEST_F(Viewer, KeysMoveTheViewAsTheTableSays) {
  for (const KeyCase& c : key_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.keys.size(), c.views.size());
    simgfx::reset();
    simgfx::set_adapter(c.adapter);
    simgfx::keys(c.keys);
    const Image image = pcxtest::noise_image(c.width, c.height, 11);
    pcxtest::write_file("view.pcx", pcxtest::encode_pcx(image));
    EXPECT_EQ(run_pcxshow({"view.pcx"}), 0);
    EXPECT_FALSE(simgfx::has_event("keys exhausted"));
    const auto& frames = simgfx::frames();
    ASSERT_EQ(frames.size(), c.views.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frame_mismatches(frames[i], image, c.views[i].x, c.views[i].y), 0)
          << "at key wait " << i << ", expected the view at (" << c.views[i].x << ", " << c.views[i].y << ")";
    }
  }
}

struct ExitCase {
  const char* name;
  AdapterInfo adapter;
  std::vector<std::string> args;
  std::vector<int16_t> keys;
  int exit_code;
  const char* window;  // the "mode 1 ..." event expected, or nullptr for none
};

std::string long_name(size_t n) { return std::string(n - 4, 'n') + ".pcx"; }

const std::vector<ExitCase> exit_cases = {
    {"no arguments", vga, {}, {}, 1, nullptr},
    {"Esc", vga, {"mono.pcx"}, {down, esc}, 0, "mode 1 type 6 \"pcxshow - mono.pcx\""},
    {"Enter", vga, {"mono.pcx"}, {enter}, 0, "mode 1 type 6"},
    {"Space", vga, {"mono.pcx"}, {space}, 0, "mode 1 type 6"},
    {"missing file", vga, {"missing.pcx"}, {}, 1, nullptr},
    {"not a PCX", vga, {"text.pcx"}, {}, 1, nullptr},
    {"malformed sizes", vga, {"bad.pcx"}, {}, 1, nullptr},
    {"16 colours on VGA", vga, {"colour.pcx"}, {}, 1, nullptr},
    {"16 colours on colour EGA", ega_colour, {"colour.pcx"}, {enter}, 0, "mode 1 type 5"},
    {"monochrome EGA", ega_mono, {"mono.pcx"}, {enter}, 0, "mode 1 type 4"},
    {"CGA", cga, {"mono.pcx"}, {enter}, 0, "mode 1 type 1"},
    {"Hercules", hercules, {"mono.pcx"}, {enter}, 0, "mode 1 type 9"},
    {"no adapter", none, {"mono.pcx"}, {}, 1, nullptr},
    {"MDA", mda, {"mono.pcx"}, {}, 1, nullptr},
    {"MCGA", mcga, {"mono.pcx"}, {}, 1, nullptr},
    {"free memory exactly the need", vga, {"fit.pcx"}, {}, 1, nullptr},
    {"one row less fits", vga, {"fit1.pcx"}, {enter}, 0, "mode 1 type 6"},
    {"needs the disk store", vga, {"big.pcx"}, {ctrl_pgdn, enter}, 0, "mode 1 type 6"},
    {"draw refused", vga, {"mono.pcx"}, {}, 1, "mode 1 refused"},
    {"name of 63 characters", vga, {long_name(63)}, {enter}, 0, "mode 1 type 6"},
    {"name of 64 characters", vga, {long_name(64)}, {}, 1, nullptr},
    {"other keyword shows", vga, {"mono.pcx", "PRINT"}, {enter}, 0, "mode 1 type 6"},
    {"lprint in lower case prints", vga, {"mono.pcx", "lprint"}, {}, 0, nullptr},
    {"DPRINT prints", vga, {"mono.pcx", "DPRINT", "extra"}, {}, 0, nullptr},
    {"a long name to print is refused", vga, {long_name(64), "LPRINT"}, {}, 0, nullptr},
};

TEST_F(Viewer, ExitCodes) {
  pcxtest::write_file("mono.pcx", pcxtest::encode_pcx(pcxtest::noise_image(700, 500, 5)));
  pcxtest::write_file("colour.pcx", pcxtest::encode_pcx(pcxtest::noise_image(300, 200, 5, 4)));
  pcxtest::write_file("text.pcx", std::string(200, 'x'));
  std::string bad = pcxtest::encode_pcx(pcxtest::noise_image(100, 100, 5));
  pcxtest::set_le16(bad, 8, 0xFFF0);  // xmax below xmin
  pcxtest::write_file("bad.pcx", bad);
  // (624 / 8 + 2) x 7500 = 600,000 bytes, all of conventional memory.
  pcxtest::write_file("fit.pcx", pcxtest::encode_pcx(pcxtest::blank_image(624, 7500)));
  pcxtest::write_file("fit1.pcx", pcxtest::encode_pcx(pcxtest::blank_image(624, 7499)));
  // (32000 / 8 + 2) x 4200 bytes: more than the 16 MiB of EMS.
  pcxtest::write_file("big.pcx", pcxtest::encode_pcx(pcxtest::blank_image(32000, 4200)));
  pcxtest::write_file(long_name(63), pcxtest::encode_pcx(pcxtest::noise_image(10, 10, 5)));
  pcxtest::write_file("LPT1", "");

  for (const ExitCase& c : exit_cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    simgfx::reset();
    simgfx::set_adapter(c.adapter);
    simgfx::keys(c.keys);
    simgfx::refuse_mode(std::string(c.name) == "draw refused");
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_pcxshow(c.args), c.exit_code);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(simgfx::has_event("keys exhausted"));
    if (c.window != nullptr) {
      EXPECT_TRUE(simgfx::has_event(c.window));
      EXPECT_EQ(simgfx::events().back(), "mode 0");  // text mode again
    } else {
      EXPECT_FALSE(simgfx::has_event("mode"));
    }
    const bool printing = c.args.size() > 1 && c.args[1] != "PRINT";
    EXPECT_EQ(simgfx::has_event("adapter_detect"), !printing && !c.args.empty() && c.args[0].size() < 64);
    EXPECT_EQ(dir.names().size(), 9u) << "no file left behind";
  }
}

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
    EXPECT_EQ(disk_store_is_open() == 0, c.store == store_disk) << c.needed;
    if (disk_store_is_open() == 0) disk_store_close(0);
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

}  // namespace
