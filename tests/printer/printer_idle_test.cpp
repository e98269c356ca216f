// SPDX-License-Identifier: MIT
// A print on the Linux console kit runs straight through: polling the
// keyboard after every row must not put the program to sleep, since bytes
// going to the printer are work being done.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "pcxshow/printer_output.h"
#include "tests/printer/pcx_maker.h"
#include "tests/support/scratch_dir.h"

namespace {

long voluntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

TEST(PrintOnTheLinuxKits, ThousandsOfRowsWithoutSleeping) {
  testsupport::ScratchDir dir;
  const std::string pcx = pcxtest::encode_pcx(pcxtest::make_image(64, 6400, 5));
  std::ofstream("image.pcx", std::ios::binary)
      .write(pcx.data(), static_cast<std::streamsize>(pcx.size()));
  std::ofstream("LPT1").close();

  // The kit's idle rule sleeps to the end of a tick after 64 fruitless
  // calls: 100 sleeps here if printing did not count as progress.
  for (const uint16_t type : {uint16_t{0}, uint16_t{1}}) {
    ASSERT_EQ(print_setup(0, type, 1, 0, 1, 1), 0);
    const long before = voluntary_switches();
    EXPECT_EQ(print_pcx_file("image.pcx", 0, 0), 0);
    EXPECT_LT(voluntary_switches() - before, 20) << "printer type " << type;
  }
}

}  // namespace
