// What the kit's XMODEM engines share: their result codes, and the line
// operations they are built from (timed byte reads with keyboard checks,
// purging, cancelling, status texts).
//
// Everything here runs over the port, tick and keyboard operations only, so
// the engines work on the Linux kit and on the simulated one alike.
#pragma once

#include <cstdint>

#include "kits/serial/serial_kit.h"

// Results of xfer_xmodem_send, xfer_xmodem_receive and xfer_1k_receive
// (besides 0 for success and the port codes kPortBadNumber, kPortNotOpen).
enum : int16_t {
  kXferFileError = -10,      // the file cannot be opened
  kXferWriteError = -11,     // a received block could not be written
  kXferReadError = -12,      // the file being sent could not be read
  kXferAborted = -13,        // the abort key was pressed
  kXferCancelled = -14,      // the far end sent CAN CAN
  kXferTooManyErrors = -15,  // the retry limit was reached
  kXferOutOfSequence = -16,  // a block arrived that is neither the next nor a repeat
  kXferNoStart = -17,        // the far end never started
  kXferCarrierLost = -18,
  kXferLineStuck = -19,      // the transmitter took nothing for too long
};

namespace xmodem {

constexpr int16_t kSecond = 18;  // ticks, near enough
constexpr int16_t kRetryLimit = 10;
constexpr int kStatusSize = 86;  // 85 characters and the zero byte

// read_byte results besides a byte 0..255.
constexpr int16_t kTimedOut = -1;
constexpr int16_t kStopped = -2;  // link.result says why
constexpr int16_t kLineFault = -3;  // the UART reported a fault: a bad byte

struct Link {
  int16_t port;
  XferStatusFn status;
  XferIdleFn idle;
  int16_t abort_key;
  int16_t result;  // 0, or the failure that ended the transfer
};

// Formats a status text (cut at 85 characters) and hands it to the status
// routine, if there is one.
void show(Link& link, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Calls the idle routine and reads waiting keys. Returns false, with
// link.result kXferAborted, when the abort key was among them.
bool keyboard_check(Link& link);

// The next byte within `ticks` ticks, kTimedOut, kLineFault, or kStopped
// (abort key, port gone, carrier lost: link.result set). Checks the keyboard
// while it waits, never while bytes are flowing.
int16_t read_byte(Link& link, int16_t ticks);

// Reads and drops bytes until one second passes without one (bounded: a
// line that never falls silent stops the purge after a few ring-fulls).
// Returns false when the transfer was stopped meanwhile.
bool purge(Link& link);

// Queues one byte, waiting while the transmit ring is full. Returns false,
// with link.result set, when the transmitter took nothing for ten seconds
// or the transfer was stopped.
bool put_byte(Link& link, uint8_t byte);

// Tells the far end to give up: ten CAN and ten backspaces, failures
// ignored.
void cancel(Link& link);

}  // namespace xmodem
