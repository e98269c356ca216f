// SPDX-License-Identifier: MIT
// A back-end of the Linux kit's lines, as line_linux.cpp calls it: one
// table of plain functions per kind of line. Each entry keeps the promise
// of the line_* operation of the same name (port_model.h), and is called
// only while that back-end's line is open, except `open`. Private to
// kits/serial.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kits/serial/port_model.h"
#include "kits/serial/serial_kit.h"

struct LineBackend {
  // Whether the back-end is the line for a COM link whose text is `link`.
  // Null: the back-end for every name no other one takes, as a device path.
  bool (*takes_link)(const char* link);
  // Opens the line: `what` is the link's text for a back-end that took it,
  // else the device name. Result as line_open.
  int16_t (*open)(const char* what, int32_t baud, int16_t parity, int16_t stop_bits,
                  int16_t data_bits, bool dtr, bool rts);
  void (*close)();
  void (*restore)();
  int16_t (*set_dtr)(bool on);
  int16_t (*set_rts)(bool on);
  int16_t (*set_flow)(bool on);
  void (*discard)(int16_t which);
  long (*read)(uint8_t* out, std::size_t room);
  long (*write)(const uint8_t* data, std::size_t n);
  long (*output_queued)();
  bool (*status)(LineStatus& status);
  int (*poll_fd)(bool want_read, bool want_write, short* events);
  void (*poll_result)(short revents);
  // From a signal handler: only ioctl calls.
  void (*emergency_restore)();
  // What the line is and how it is set, for port_describe.
  void (*describe)(PortFindingFn finding);
};

// Room for a COM link's text and its terminator. A text of
// kLineLinkRoom - 1 characters or more may have been cut: it is no link.
inline constexpr std::size_t kLineLinkRoom = 288;
