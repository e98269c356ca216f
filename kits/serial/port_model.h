// SPDX-License-Identifier: MIT
// The port model's meeting point with its back-ends (private to the serial
// kits: kits/serial and kits/sim).
//
// The port model (port_model.cpp, port_transmit.cpp, port_lines.cpp) is the
// serial kit's UART driver: the
// receive and transmit rings, the argument and state checks, the holds for
// CTS and XOFF, the modem-line state and the carrier rules, and the idle
// rule of kit_wait.h. It is written once and compiled into the Linux kit
// and into the simulated one. Everything runs in the program's own calls:
// the kit starts no thread.
//
// A back-end only moves bytes and modem lines: it never holds bytes back
// for CTS or XOFF (the model looks at line_status before each line_write). Each kit library defines
// the line_* operations below once: the Linux kit chooses its back-end by the device name (a
// termios device or a network connection) and calls it through that back-end's table
// (line_backend.h); the simulated kit has its scripted far end. The model calls them only while a
// line is open (between a successful line_open and line_close), except line_define and line_open,
// which refuses a second line with -3 where the kit allows only one.
#pragma once

#include <cstddef>
#include <cstdint>

// What the line's modem lines and holds say now.
struct LineStatus {
  bool cts = true;  // clear to send
  bool dsr = true;
  bool ri = false;
  bool dcd = true;       // carrier
  bool xoff = false;     // the far end has sent XOFF
  bool stopped = false;  // the transmitter is stopped by the line itself
};

// port_define's arguments, for a back-end that keeps a record of them;
// result 0 or a failure code for a valid number.
int16_t line_define(int16_t port, uint16_t io_base, int16_t vector, int16_t pic_port, int16_t irq);

// Opens the line for `port` with checked settings. Result 0, -3 (cannot be
// opened, or a line is open already; one stderr line names it and the
// reason) or -7 (a speed or format the line refuses).
int16_t line_open(int16_t port, int32_t baud, int16_t parity, int16_t stop_bits, int16_t data_bits,
                  bool dtr, bool rts);
// port_enable's result for an open line.
int16_t line_enable();
// Gives the line back as it was before the open and releases it.
void line_close();
// Puts back the modem lines as they were at open; the line stays open with
// the settings of the open (raw, the session's speed and format, no flow
// control).
void line_restore();

int16_t line_set_dtr(bool on);
int16_t line_set_rts(bool on);
// RTS/CTS flow control in the line (the model holds its own ring).
int16_t line_set_flow(bool on);
// port_flow_signal: the transmitter restarted (nothing to do on most lines).
void line_flow_signal(int16_t which);
// Discards what the line itself still holds: 1 received, 2 to send, 3 both.
void line_discard(int16_t which);

// Data bytes the line holds, at most `room`, into `out`: what waits, so
// that fewer than `room` means the line is empty now. Result: bytes
// stored, 0 when none wait, -1 when the line has gone for good. Read when
// the model asks, which it does seldom (port_model.cpp says when).
long line_read(uint8_t* out, std::size_t room);
// Takes bytes to send. Result: bytes taken (0 when the line takes none
// now), or -1 when it has gone for good.
long line_write(const uint8_t* data, std::size_t n);
// Bytes taken but not yet sent by the line itself.
long line_output_queued();
// True while the line takes no new byte at all (port_putc gives -9).
bool line_refuses_tx();
// Modem lines and holds. False when the line has no modem lines (a
// pseudo-terminal, raw TCP): the carrier rules then apply.
bool line_status(LineStatus& status);

// The descriptor to sleep on with the events the model wants (POLLIN
// when `want_read`, POLLOUT when `want_write`, plus any the line needs for
// itself), or -1 when there is none.
int line_poll_fd(bool want_read, bool want_write, short* events);
// The revents of that sleep.
void line_poll_result(short revents);
// Puts the line's own settings back from a signal handler (only ioctl calls).
void line_emergency_restore();

// --- the model, as the back-ends may use it ----------------------------------------
// A receive fault (a framing error, say) at this point of the stream:
// port_getc gives `value` (negative) after the bytes received before it.
void port_rx_fault(int16_t value);
// What the model holds, for the simulated kit's records.
std::size_t port_rx_count();
std::size_t port_tx_peak();
std::size_t port_tx_queued();
// Drops the port record without touching any line (a fresh start of the
// simulated kit).
void port_model_reset();
