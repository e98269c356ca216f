// Printer port: the PC BIOS printer service on Linux.
//
// Printer port p (0..2; LPT1 is 0) is the name LPT<p+1> in the current
// directory when that name exists there (a link to /dev/usb/lp0, a FIFO, or
// a regular file, which is appended to), otherwise /dev/lp<p>. Bytes are
// written in order through a buffer of the layer's own; all of them reach the
// device when the port is closed, and at the latest when the program ends.
//
// Status bytes follow the BIOS: bit 0 time-out, bit 3 I/O error, bit 4
// selected, bit 5 out of paper, bit 7 not busy. A ready printer reads 0x90.
#pragma once

#include <cstdint>

namespace printer {

// Status bits as the BIOS reports them.
inline constexpr uint8_t kTimeOut = 0x01;
inline constexpr uint8_t kIoError = 0x08;
inline constexpr uint8_t kSelected = 0x10;
inline constexpr uint8_t kOutOfPaper = 0x20;
inline constexpr uint8_t kNotBusy = 0x80;
inline constexpr uint8_t kReady = kSelected | kNotBusy;

}  // namespace printer

// The port's status, opening the device first when it is not open yet.
// A device that cannot be opened (or a port above 2) reads kTimeOut; a Linux
// printer device reports out of paper and error through LPGETSTATUS; a FIFO,
// a regular file or any other device is always ready. A port whose output has
// failed reads kIoError until it is closed.
uint8_t printer_status(uint16_t port);

// Queues one byte for the port, opening the device if needed; the buffer is
// written out when full. Returns the status after the byte, as the BIOS
// would; a byte that cannot be delivered leaves kIoError (or kTimeOut when
// the device never opened) set.
uint8_t printer_putc(uint16_t port, uint8_t byte);

// Writes out everything queued for the port and closes its device. The
// next status query or byte opens it again. Returns 0 when every byte since
// the device was opened reached it, -1 otherwise; 0 when it was not open.
int16_t printer_close(uint16_t port);

// Every port back as at program start: devices closed, what was queued
// dropped. For tests, so that one that failed half-way leaves nothing to
// the next.
void printer_reset();
