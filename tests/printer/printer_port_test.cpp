// SPDX-License-Identifier: MIT
// The printer port on Linux: which device a port names, its status bits,
// and that every byte reaches the device, in order.
#include "kits/printer/printer_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/scratch_dir.h"

using testsupport::read_file;
using testsupport::write_file;

namespace {

void put_all(uint16_t port, const std::string& bytes) {
  for (const char c : bytes) printer_putc(port, static_cast<uint8_t>(c));
}

std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  return s;
}

TEST(PrinterPort, ARegularFileIsReadyAndAppendedTo) {
  testsupport::ScratchDir dir;
  write_file("LPT1", "earlier print|");
  write_file("LPT3", "");
  EXPECT_EQ(printer_status(0), printer::kReady);
  const std::string bytes = pattern(2 * printer::kQueueSize + 1000);  // more than the queue holds
  put_all(0, bytes);
  put_all(2, "third port");
  EXPECT_EQ(printer_close(0), 0);
  EXPECT_EQ(printer_close(2), 0);
  EXPECT_EQ(read_file("LPT1"), "earlier print|" + bytes);
  EXPECT_EQ(read_file("LPT3"), "third port");
  EXPECT_EQ(printer_close(0), 0);  // closing a closed port is harmless
}

TEST(PrinterPort, AMissingDeviceIsATimeOut) {
  testsupport::ScratchDir dir;
  EXPECT_EQ(printer_status(3), printer::kTimeOut);
  EXPECT_EQ(printer_putc(3, 'x'), printer::kTimeOut);
  if (!testsupport::name_exists("/dev/lp1")) {
    EXPECT_EQ(printer_status(1), printer::kTimeOut);  // no LPT2 here, no /dev/lp1
    EXPECT_EQ(printer_putc(1, 'x'), printer::kTimeOut);
    EXPECT_EQ(printer_close(1), -1);  // that byte never reached a printer
  }
  EXPECT_FALSE(testsupport::name_exists("LPT2"));  // never created
}

TEST(PrinterPort, ADeviceThatIsNoPrinterIsReady) {
  testsupport::ScratchDir dir;
  ASSERT_EQ(symlink("/dev/null", "LPT1"), 0);
  EXPECT_EQ(printer_status(0), printer::kReady);
  put_all(0, "into the void");
  EXPECT_EQ(printer_close(0), 0);
}

TEST(PrinterPort, AFifoCarriesTheBytesAndAGoneReaderIsAnError) {
  testsupport::ScratchDir dir;
  ASSERT_EQ(mkfifo("LPT1", 0600), 0);
  EXPECT_EQ(printer_status(0), printer::kTimeOut);  // nobody reads it yet
  printer_close(0);

  const int reader = open("LPT1", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(printer_status(0), printer::kReady);
  put_all(0, "raster");
  EXPECT_EQ(printer_close(0), 0);
  char got[16] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 6);
  EXPECT_EQ(std::string(got, 6), "raster");

  // The reader leaves in the middle: the program carries on (no SIGPIPE)
  // and the port reports the loss.
  EXPECT_EQ(printer_status(0), printer::kReady);
  close(reader);
  put_all(0, pattern(printer::kQueueSize + 1000));  // more than the queue holds: a write
  EXPECT_EQ(printer_status(0), printer::kIoError);
  EXPECT_EQ(printer_close(0), -1);
  // Closed, SIGPIPE is let through again, with none left waiting.
  sigset_t blocked, pending;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&blocked, SIGPIPE));
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(PrinterPort, QueuedBytesReachTheDeviceWhenTheProgramEnds) {
  testsupport::ScratchDir dir;
  write_file("LPT1", "");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    put_all(0, "left in the buffer");
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(read_file("LPT1"), "left in the buffer");
}

}  // namespace
