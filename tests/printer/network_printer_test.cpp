// SPDX-License-Identifier: MIT
// Network printers: LPT1 a link to socket://HOST:PORT takes the very bytes
// a file would, a printer that cannot be reached is not ready, and a reset
// is an I/O error; against listeners on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kits/printer/network_printer.h"
#include "kits/printer/printer_port.h"
#include "kits/sim/sim_kit.h"
#include "pcxshow/printer_output.h"
#include "tests/printer/loopback_printer.h"
#include "tests/printer/pcx_maker.h"
#include "tests/support/scratch_dir.h"

using printertest::Behaviour;
using printertest::LoopbackPrinter;
using testsupport::read_file;
using testsupport::write_file;

namespace {

class NetworkPrinter : public ::testing::Test {
 protected:
  NetworkPrinter() {
    sim::reset();
    printer_reset();
  }
  ~NetworkPrinter() override { printer_reset(); }
  static void link_lpt1(const std::string& target) {
    unlink("LPT1");
    ASSERT_EQ(symlink(target.c_str(), "LPT1"), 0);
  }
  testsupport::ScratchDir dir;
};

TEST(NetworkPrinterAddress, WhatALinkMayName) {
  struct Case {
    const char* target;
    int16_t result;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"socket://printer.local", 0, "printer.local", 9100},
      {"socket://10.0.0.7:9101", 0, "10.0.0.7", 9101},
      {"socket://[fe80::1%eth0]", 0, "fe80::1%eth0", 9100},
      {"socket://[::1]:631", 0, "::1", 631},
      {"/dev/usb/lp0", 1, "", 0},
      {"socket:/x", 1, "", 0},
      {"socket://", -1, "", 0},
      {"socket://host:", -1, "", 0},
      {"socket://host:0", -1, "", 0},
      {"socket://host:65536", -1, "", 0},
      {"socket://host:91x0", -1, "", 0},
      {"socket://host:9100/queue", -1, "", 0},
      {"socket://host/", -1, "", 0},
      {"socket://[::1", -1, "", 0},
      {"socket://ho st", -1, "", 0},
      {"socket://$(reboot)", -1, "", 0},
  };
  for (const Case& c : cases) {
    NetworkPrinterAddress address;
    EXPECT_EQ(network_printer_parse(c.target, address), c.result) << c.target;
    if (c.result == 0) {
      EXPECT_STREQ(address.host, c.host) << c.target;
      EXPECT_EQ(address.port, c.port) << c.target;
    }
  }
  NetworkPrinterAddress address;
  EXPECT_EQ(network_printer_parse("socket://" + std::string(256, 'h'), address),
            -1);  // no room: refused, not cut
  EXPECT_EQ(network_printer_parse("socket://" + std::string(255, 'h') + ":1", address), 0);
}

// Both printers, IPv4 and IPv6: the stream that reaches the listener is the
// file's, byte for byte, and it ends with the connection closed.
TEST_F(NetworkPrinter, TakesTheStreamAFileGets) {
  const pcxtest::Image image = pcxtest::make_image(1600, 1200, 31);  // several queues' worth
  write_file("image.pcx", pcxtest::encode_pcx(image));
  for (const uint16_t type : {uint16_t{0}, uint16_t{1}}) {
    ASSERT_EQ(print_setup(0, type, 1, 0, 1, 1), 0);
    unlink("LPT1");
    write_file("LPT1", "");
    ASSERT_EQ(print_pcx_file("image.pcx", 0, 0), 0);
    const std::string file_bytes = read_file("LPT1");
    ASSERT_GT(file_bytes.size(), type == 0 ? 3 * printer::kQueueSize : 100'000u);
    for (const bool ipv6 : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << type << (ipv6 ? " ::1" : " 127.0.0.1"));
      LoopbackPrinter printer(Behaviour::read_all, 0, ipv6);
      if (ipv6 && !printer.ok()) continue;  // a host without IPv6 on loopback
      ASSERT_TRUE(printer.ok());
      link_lpt1(printer.url());
      EXPECT_EQ(print_pcx_file("image.pcx", 0, 0), 0);
      EXPECT_TRUE(printer.received() == file_bytes)
          << printer.received().size() << " bytes of " << file_bytes.size();
      EXPECT_TRUE(printer.saw_end());
    }
  }
}

TEST_F(NetworkPrinter, OneThatCannotBeReachedIsNotReady) {
  write_file("image.pcx", pcxtest::encode_pcx(pcxtest::make_image(64, 16, 3)));
  ASSERT_EQ(print_setup(0, 0, 1, 0, 1, 1), 0);
  uint16_t closed_port = 0;
  {
    LoopbackPrinter gone(Behaviour::read_all);  // a port that was just free, nobody listens after
    ASSERT_TRUE(gone.ok());
    closed_port = gone.port();
  }
  for (const std::string& target :
       {"socket://127.0.0.1:" + std::to_string(closed_port),
        std::string("socket://no-such-host.invalid"), std::string("socket://host:0")}) {
    SCOPED_TRACE(target);
    link_lpt1(target);
    EXPECT_EQ(printer_status(0), printer::kTimeOut);
    EXPECT_EQ(print_pcx_file("image.pcx", 0, 0), kPrintNotReady);
    EXPECT_EQ(printer_close(0), 0);
  }
}

// The printer resets the connection after the first bytes: the bytes after
// it report an I/O error, and so does the port until it is closed.
TEST_F(NetworkPrinter, AResetIsAnIoError) {
  LoopbackPrinter printer(Behaviour::reset, 1000);
  ASSERT_TRUE(printer.ok());
  link_lpt1(printer.url());
  ASSERT_EQ(printer_status(0), printer::kReady);
  uint8_t status = 0;
  // A full queue is written out at once.
  for (std::size_t i = 0; i < printer::kQueueSize; ++i)
    status = printer_putc(0, static_cast<uint8_t>(i));
  EXPECT_EQ(printer.received().size(), 1000u);  // and then the reset
  for (std::size_t i = 0; i < 4 * printer::kQueueSize && status == printer::kReady; ++i) {
    status = printer_putc(0, static_cast<uint8_t>(i));
  }
  EXPECT_EQ(status, printer::kIoError);
  EXPECT_EQ(printer_status(0), printer::kIoError);
  EXPECT_EQ(printer_close(0), -1);
}

// A print goes on to its end whatever the bytes' status (the design looks
// at none of them) and then tells what became of it.
TEST_F(NetworkPrinter, APrintTellsWhetherThePrinterTookItAll) {
  write_file("image.pcx", pcxtest::encode_pcx(pcxtest::make_image(1600, 1200, 31)));
  ASSERT_EQ(print_setup(0, 0, 1, 0, 1, 1), 0);
  {
    LoopbackPrinter printer(Behaviour::read_all);
    ASSERT_TRUE(printer.ok());
    link_lpt1(printer.url());
    EXPECT_EQ(print_pcx_file("image.pcx", 0, 0), kPrintDone);
    EXPECT_EQ(print_undelivered(), 0);
  }
  LoopbackPrinter printer(Behaviour::reset, 1000);
  ASSERT_TRUE(printer.ok());
  link_lpt1(printer.url());
  EXPECT_EQ(print_pcx_file("image.pcx", 0, 0), kPrintDone);
  EXPECT_EQ(print_undelivered(), printer::kIoError);
  EXPECT_EQ(print_rows_printed(), 1200);
}

}  // namespace
