// SPDX-License-Identifier: MIT
// PCX files from anywhere: the header reader, the loader into each store,
// drawing, and printing on both printers.
//
// Input: a selector byte (bit 0: display type 5 instead of 6; bit 1: the
// disk store; bits 2-3: where to draw from), then the file.
#include <cstdio>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "kits/graphics/graphics_kit.h"
#include "kits/printer/printer_port.h"
#include "kits/sim/graphics_sim.h"
#include "kits/sim/sim_kit.h"
#include "pcxshow/printer_output.h"

namespace {
uint8_t work_buffer[5000];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  fuzzsupport::enter_scratch_dir();
  const uint8_t selector = data[0];
  fuzzsupport::write_file("image.pcx", data + 1, size - 1);
  sim::reset();
  simgfx::reset();
  graphics_kit_reset();
  printer_reset();
  work_buffer_set(work_buffer);

  PcxHeader header;
  if (pcx_read_header("image.pcx", header) == 0) {
    const DisplayType type = (selector & 1) ? 5 : 6;
    const int16_t width = static_cast<int16_t>(header.xmax - header.xmin + 1);
    const int16_t height = static_cast<int16_t>(header.ymax - header.ymin + 1);
    image_bytes_needed(type, width, height);
    int16_t store = store_conventional;
    if (selector & 2) {
      if (disk_store_open("", 0) == 0) store = store_disk;
    }
    StoredImage image;
    const int16_t loaded = pcx_load_image(store, "image.pcx", image, type);
    if (loaded == type) {
      display_set_type(type);
      display_set_mode(1);
      const int16_t vx = (selector & 4) ? static_cast<int16_t>(width / 2) : 0;
      const int16_t vy = (selector & 8) ? static_cast<int16_t>(height - 1) : 0;
      image_draw(image, vx, vy, 0, 0, 639, 349, 0);
      image_draw(image, -5, 3, 10, 10, 700, 500, 0);
      image_free(image);
      display_set_mode(0);
    } else if (image.loaded) {
      __builtin_trap();  // a failed load leaves nothing allocated
    }
    if (disk_store_is_open() == 0) disk_store_close(0);
  }

  // Both printers into a file.
  fuzzsupport::write_file("LPT1", nullptr, 0);
  for (uint16_t printer_type = 0; printer_type <= 1; ++printer_type) {
    print_setup(0, printer_type, (selector & 16) ? 1 : 2, static_cast<int16_t>((selector >> 5) & 7),
                1, 1);
    print_pcx_file("image.pcx", (selector & 4) ? 24 : 0, 0);
    printer_close(0);
  }
  std::remove("LPT1");
  return 0;
}
