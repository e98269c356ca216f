// SPDX-License-Identifier: MIT
// A network printer that takes the connection and then nothing: after the
// port's time-out its bytes report a time-out, and closing gives up at once.
// Waits the time-out on the wall clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include "kits/printer/printer_port.h"
#include "tests/printer/loopback_printer.h"
#include "tests/support/scratch_dir.h"

namespace {

TEST(NetworkPrinterStall, ATimeOutWhenThePrinterTakesNothing) {
  testsupport::ScratchDir dir;
  printer_reset();
  printertest::LoopbackPrinter printer(printertest::Behaviour::stall);
  ASSERT_TRUE(printer.ok());
  ASSERT_EQ(symlink(printer.url().c_str(), "LPT1"), 0);
  ASSERT_EQ(printer_status(0), printer::kReady);
  uint8_t status = printer::kReady;
  // The kernel's buffers take the first bytes; at most 1024 queues.
  for (std::size_t i = 0; i < 1024 * printer::kQueueSize && status == printer::kReady; ++i) {
    status = printer_putc(0, static_cast<uint8_t>(i));
  }
  EXPECT_EQ(status, printer::kTimeOut);
  EXPECT_EQ(printer_putc(0, 'x'), printer::kTimeOut);
  EXPECT_EQ(printer_status(0), printer::kTimeOut);
  EXPECT_EQ(printer_close(0), -1);
}

}  // namespace
