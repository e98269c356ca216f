// SPDX-License-Identifier: MIT
// The serial kit as sessionrun uses it: a UART driver with receive and
// transmit rings, RTS/CTS flow control, modem lines, and XMODEM engines.
//
// Ports count from 0 (COM1). Results are 0 for success; failures are small
// negative codes. The Linux kit is kits/serial, the simulated one kits/sim;
// the XMODEM engines (kits/serial/xmodem_*.cpp) run on either.
#pragma once

#include <cstdint>

#include "kits/console/console_kit.h"

enum : int16_t {
  kPortBadNumber = -2,   // no such port
  kPortCannotOpen = -3,  // device missing, in use or not a terminal
  kPortNotOpen = -6,
  kPortBadArgument = -7,
  kPortNoByte = -8,  // port_getc: nothing waiting
  kPortTxFull = -9,  // port_putc: transmit ring full
};

enum : int16_t {
  kQueryRxEmpty = 2,
  kQueryTxEmpty = 5,
  kQueryTxEnabled = 9,  // sending enabled and not held
  kQueryXoffHeld = 22,
  kQueryCtsHeld = 23,
};

constexpr uint16_t kRxRingSize = 16384;
constexpr uint16_t kTxRingSize = 2048;

// Names a UART for a port beyond COM2. On Linux the address and IRQ only
// select the device name; port must be 0..34.
int16_t port_define(int16_t port, uint16_t io_base, int16_t vector, int16_t pic_port, int16_t irq,
                    int16_t uart_type, int16_t a6, int16_t a7, int16_t a8, int16_t a9, int16_t a10);

// Opens the port: mode 3 (both directions), ring sizes, speed, parity 0,
// stop bits, data bits, DTR and RTS levels.
int16_t port_open(int16_t port, int16_t mode, uint16_t rx_size, uint16_t tx_size, int32_t baud,
                  int16_t parity, int16_t stop_bits, int16_t data_bits, int16_t dtr, int16_t rts);
int16_t port_enable(int16_t port, int16_t mode);
int16_t port_close(int16_t port);
int16_t port_restore(int16_t port);
int16_t port_set_dtr(int16_t port, int16_t level);
int16_t port_set_rts(int16_t port, int16_t level);
int16_t port_flush(int16_t port, int16_t which);
// RTS/CTS flow control: (port, 30, 70, 1, 1) on, (port, 30, 70, 0, 0) off.
int16_t port_set_flow(int16_t port, int16_t low_percent, int16_t high_percent, int16_t rts_flow,
                      int16_t cts_flow);
int16_t port_flow_signal(int16_t port, int16_t which);
// 1 or 0 for the selectors kQuery*; negative on failure.
int16_t port_query(int16_t port, int16_t selector);
// port_line_status(port, 0, 7): 1 while carrier is detected.
int16_t port_line_status(int16_t port, int16_t reg, int16_t what);

// True while the modem reports a carrier. A port that is not open reads as
// no carrier: nothing more can reach the far end through it.
inline bool carrier_present(int16_t port) { return port_line_status(port, 0, 7) == 1; }
// True while RTS/CTS flow control holds the transmitter (the far end has
// lowered CTS). A port that cannot say reads as not held.
inline bool cts_held(int16_t port) { return port_query(port, kQueryCtsHeld) == 1; }
// A byte 0..255, kPortNoByte when none waits, other negatives for faults.
int16_t port_getc(int16_t port);
// As port_getc, waiting up to `ticks` ticks for a byte.
int16_t port_getc_wait(int16_t port, int16_t ticks);
// Up to `most` received bytes into `out`, as that many port_getc calls
// would take them, without waiting: the run ends after the first byte
// whose low seven bits are `stop` (text lines end at CR whatever the
// parity bit; -1: no stop byte), and before a receive fault. Result: bytes
// taken (1..most); kPortNoByte when none waits; a fault that is due is
// taken and given as port_getc gives it.
int16_t port_read(int16_t port, uint8_t* out, int16_t most, int16_t stop);
// As port_read, waiting up to `ticks` ticks for the run's first byte as
// port_getc_wait waits for a byte: the run is what waits when the first
// one comes. kPortNoByte when the ticks pass with nothing; 0 ticks: one
// look without the idle count.
int16_t port_read_wait(int16_t port, uint8_t* out, int16_t most, int16_t stop, int16_t ticks);
// Which bytes of the run the last port_getc, port_getc_wait, port_read or
// port_read_wait call gave (none when it gave no byte) are the far end's
// echo of a line the session sent hidden as a secret (line_trace.h): marks
// (nullptr, or n slots) get 1 for such a byte of the run, 0 for any other
// and past the run. Result: the number of such bytes in the run.
int16_t port_run_echoes(int16_t port, uint8_t* marks, int16_t n);
// 0 when queued, kPortTxFull when the transmit ring is full.
int16_t port_putc(int16_t port, int16_t byte);
// The n bytes at `data`, queued as that many port_putc calls would queue
// them. Result: bytes queued (fewer than n when the ring filled), or the
// failure of the first byte refused.
int16_t port_write(int16_t port, const uint8_t* data, int16_t n);
// The text, then the terminator: -1 none, -2 CR LF, 0..255 that byte.
// Result: bytes queued, or the failure of the first byte refused.
int16_t port_puts(int16_t port, const char* text, int16_t terminator);
// Free bytes in the transmit ring less what the driver still holds; >= 0.
int16_t port_tx_free(int16_t port);

// What the kit can tell a person about the open port's line
// (sessionrun --probe): each finding is one line of text, no newline, and
// `trouble` marks one a session would suffer from.
using PortFindingFn = void (*)(const char* text, bool trouble);
// The line as it is now: the device or URL it leads to, its settings as
// set and its modem lines as read, or the address connected to, the time
// the connection took and what the far end agreed to, and whether its kind
// fits the link. -6 when the port is not open.
int16_t port_describe(int16_t port, PortFindingFn finding);
// While `quiet`, what the line finds out about itself as it goes (a far end
// that speaks another protocol than its link names) is kept for
// port_describe instead of being said on standard error and in the trace.
void port_quiet_notices(bool quiet);

// Transfer engines. The status routine gets every status text (at most 85
// characters); the idle routine is unused by this program (nullptr). The
// abort key fails the transfer. Result 0 on success, else negative.
using XferStatusFn = int16_t (*)(const char* text);
using XferIdleFn = void (*)(void* context);

int16_t xfer_xmodem_send(int16_t port, const char* file_name, XferStatusFn status, XferIdleFn idle,
                         int16_t abort_key);
int16_t xfer_xmodem_receive(int16_t port, const char* file_name, XferStatusFn status,
                            XferIdleFn idle, int16_t abort_key);
int16_t xfer_1k_receive(int16_t port, const char* file_name, XferStatusFn status, XferIdleFn idle,
                        int16_t abort_key);
