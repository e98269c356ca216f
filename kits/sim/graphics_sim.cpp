// SPDX-License-Identifier: MIT
// The simulated display half of the graphics kit.
#include "kits/sim/graphics_sim.h"

#include <deque>

#include "kits/graphics/display_title.h"
#include "kits/graphics/emulated_screen.h"

namespace {

// One instance holds both what a test sets up through simgfx and what the kit calls record, so
// every test shares it until reset() runs.
struct SimDisplay {
  AdapterInfo adapter{adapter_vga, monitor_colour, adapter_absent, 0};
  std::deque<int16_t> keys;
  bool refuse = false;
  bool window = false;
  std::vector<simgfx::Frame> frames;
  std::vector<std::string> events;
};

SimDisplay sim_display;

}  // namespace

namespace simgfx {

void reset() {
  // Assigning a fresh value empties the records in place: a reference from frames() or events()
  // stays bound but now sees an empty vector.
  sim_display = SimDisplay{};
  screen_enter_text();
}
void set_adapter(AdapterInfo info) { sim_display.adapter = info; }
// Replaces the script, dropping keys left unread from an earlier one.
void keys(const std::vector<int16_t>& keys) { sim_display.keys.assign(keys.begin(), keys.end()); }
void refuse_mode(bool refuse) { sim_display.refuse = refuse; }
const std::vector<Frame>& frames() { return sim_display.frames; }
const std::vector<std::string>& events() { return sim_display.events; }
bool has_event(const std::string& prefix) {
  for (const std::string& e : sim_display.events) {
    // An event shorter than the prefix cannot match; "mode 1" finds both "mode 1 refused" and
    // "mode 1 type ...".
    if (e.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace simgfx

int16_t adapter_detect(AdapterInfo& info) {
  info = sim_display.adapter;
  sim_display.events.push_back("adapter_detect");
  return 0;
}

const char* adapter_absent_reason() {
  switch (sim_display.adapter.active) {
    case adapter_cga:
    case adapter_ega:
    case adapter_vga:
    case adapter_hercules: return "";
    default: return "no supported adapter";
  }
}

int16_t display_set_mode(int16_t mode) {
  const DisplayType type = display_current_type();
  // Checked before anything changes: a type without a layout records no event and leaves window as
  // it was, even for mode 0.
  if (display_layout(type) == nullptr) return kit_error_type;
  // Text comes first on every path, so a refused mode 1 also ends any earlier graphics mode.
  screen_enter_text();
  sim_display.window = false;
  if (mode == 0) {
    sim_display.events.push_back("mode 0");
    return 0;
  }
  if (sim_display.refuse) {
    sim_display.events.push_back("mode 1 refused");
    return kit_error_display;
  }
  sim_display.events.push_back("mode 1 type " + std::to_string(type) + " \"" + display_title() +
                               "\"");
  sim_display.window = true;
  return screen_enter_graphics();
}

int16_t display_key_wait() {
  simgfx::Frame frame;
  // Without a graphics layout the frame stays 0 by 0 but is still recorded, keeping one frame per
  // key wait.
  if (const DisplayLayout* layout = screen_graphics_layout()) {
    frame.width = layout->width;
    frame.height = layout->height;
    frame.pixels.resize(static_cast<size_t>(layout->width) * static_cast<size_t>(layout->height));
    for (int32_t y = 0; y < layout->height; ++y) {
      for (int32_t x = 0; x < layout->width; ++x) {
        // Row by row, as Frame::at reads it: at width 640, x 3 and y 2 give index 1283.
        frame.pixels[static_cast<size_t>(y) * static_cast<size_t>(layout->width) +
                     static_cast<size_t>(x)] = screen_pixel(x, y);
      }
    }
  }
  sim_display.frames.push_back(std::move(frame));
  // With no window, scripted keys stay queued for a later graphics mode.
  if (!sim_display.window || sim_display.keys.empty()) {
    sim_display.events.push_back("keys exhausted");
    return 27;
  }
  const int16_t key = sim_display.keys.front();
  sim_display.keys.pop_front();
  return key;
}
