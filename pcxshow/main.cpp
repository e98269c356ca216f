// SPDX-License-Identifier: MIT
// pcxshow: shows a PCX image in a window, or prints it.
#include "kits/console/console_kit.h"
#include "pcxshow/pcxshow_entry.h"

int main(int argc, char** argv) {
  console_guard_std_fds();
  return pcxshow_main(argc, argv);
}
