// SPDX-License-Identifier: MIT
// A network printer that takes the connection and then nothing: after the
// port's time-out its bytes report a time-out, and closing gives up at once.
// One that never answers the connect is named so. Waits the time-out on the
// wall clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kits/printer/printer_port.h"
#include "tests/printer/loopback_printer.h"
#include "tests/printer/pcx_maker.h"
#include "tests/support/program_start.h"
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
  EXPECT_EQ(printer_close(0), kCloseTimedOut);
}

// pcxshow printing into them: a printer that never answers the connect, and
// one that takes the first bytes of a print and then no more.
TEST(NetworkPrinterStall, PcxshowNamesEachTimeOut) {
  // A listener whose queue is full: the next connect is never answered.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string silent = "socket://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  printertest::LoopbackPrinter stalled(printertest::Behaviour::stall);
  ASSERT_TRUE(stalled.ok());
  struct Case {
    std::string target;
    std::string err;
  };
  const Case cases[] = {
      {silent, "pcxshow: printer LPT1 -> " + silent + ": no answer within 20 s; nothing printed\n"},
      {stalled.url(),
       "pcxshow: printer LPT1 stopped taking bytes (time-out); the print is incomplete\n"},
  };
  // A print of some 40 KB: more than the stalled printer's window, less than
  // the kernel takes from us.
  const std::string pcx = pcxtest::encode_pcx(pcxtest::make_image(800, 400, 7));
  // Both at once, each in a directory of its own: the two waits overlap.
  testsupport::ScratchDir dir;
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    const std::string sub = dir.path() + "/" + std::to_string(i);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(chdir(sub.c_str()), 0);
    testsupport::write_file("image.pcx", pcx);
    ASSERT_EQ(symlink(cases[i].target.c_str(), "LPT1"), 0);
    testsupport::ProgramStreams streams;
    streams.err = sub + "/err.txt";
    streams.alarm_seconds = 60;
    children[i] = testsupport::start_program({PCXSHOW_BINARY, "image.pcx", "LPRINT"}, streams);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].target);
    EXPECT_EQ(testsupport::wait_exit_code(children[i]), 0);
    EXPECT_EQ(testsupport::read_file(dir.path() + "/" + std::to_string(i) + "/err.txt"),
              cases[i].err);
  }
  close(filler);
  close(listener);
}

}  // namespace
