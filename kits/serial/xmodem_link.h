// SPDX-License-Identifier: MIT
// What the kit's XMODEM engines share: their result codes, and the line
// operations they are built from (timed byte reads with keyboard checks,
// purging, cancelling, status texts). The status texts, the keyboard check,
// the line drain and the wait for the transmitter also serve sessionrun's
// own 1K-block sender, which keeps its state in a record of its own.
//
// Everything here runs over the port, tick and keyboard operations only, so
// the engines work on the Linux kit and on the simulated one alike.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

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
  kXferLineStuck = -19,  // the transmitter took nothing for too long
};

namespace xmodem {

constexpr int16_t kSecond = kTicksPerSecond;
constexpr int16_t kRetryLimit = 10;
constexpr int kStatusSize = 86;  // 85 characters and the zero byte
// How long a transmitter may take nothing before a sender gives up: held by
// CTS or XOFF (the far end is busy, not gone) or not held (a dead line).
constexpr int16_t kHoldTicks = 60 * kSecond;
constexpr int16_t kStallTicks = 10 * kSecond;

// read_byte results besides a byte 0..255.
constexpr int16_t kTimedOut = -1;
constexpr int16_t kStopped = -2;    // link.result says why
constexpr int16_t kLineFault = -3;  // the UART reported a fault: a bad byte

// What every engine and the 1K-block sender share, whatever record they
// keep their state in.

// Formats a status text, cut at 85 characters, and hands it to `status`
// (nothing when it is null).
void show_status(XferStatusFn status, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Calls the idle routine (if any) with `context`, then reads every waiting
// key. True when the abort key was among them or a stop request has come
// (its ESC key is read and dropped like any other key).
bool abort_requested(XferIdleFn idle, void* context, int16_t abort_key);

// A receiver gives a send up with two CAN in a row (lrzsz sends ten and ten
// backspaces), and they may fall into different reads of the sender: one
// answering a block, the next in the purge before the resend, in a hold, or
// answering the resend. Each sender keeps the far end's last byte (`last`,
// -1 before the first) over all of them; this stores `v` as the new last
// and says whether it makes two CAN in a row.
bool far_end_cancels(int16_t& last, int16_t v);

// Drops the bytes already waiting, without waiting for more (a few
// ring-fulls at most). True when two CAN in a row were among them (with
// `last`, as far_end_cancels).
bool drop_waiting(int16_t port, int16_t& last);

// Reads and drops bytes until a wait of `ticks` brings none, calling `check`
// after each byte dropped; a line that never falls silent is given up after
// a few ring-fulls. Two CAN in a row among them (with `last`, as
// far_end_cancels) end it at once.
enum class Drain { quiet, stopped, cancelled };
Drain drain_line(int16_t port, int16_t ticks, bool (*check)(void* context), void* context,
                 int16_t& last);

// Opens a file to be sent, for reading as raw bytes. Only a regular file
// opens: a directory or a device gives no file, and a FIFO would hold the
// open until a writer came. Null otherwise.
std::FILE* open_for_sending(const char* file_name);

// Waits until everything queued has left the transmit ring, so that a
// block is never queued again on top of a copy still waiting. A
// transmitter held (sending not enabled, CTS or XOFF) is waited out while
// carrier stays, up to kHoldTicks since the last byte left; one that takes
// nothing without being held is given kStallTicks. `check` runs between
// polls and stops the wait when it returns false. Input that arrives while
// the transmitter is held is dropped: the far end cannot have the whole
// frame yet, so nothing it sends then answers it; two CAN in a row among it
// (with `last`, as far_end_cancels) end the wait (cancelled).
enum class TxWait { empty, stopped, stalled, carrier_lost, cancelled };
TxWait wait_tx_empty(int16_t port, bool (*check)(void* context), void* context, int16_t& last);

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
// link.result kXferAborted, when the abort key was among them or a stop
// request has come.
bool keyboard_check(Link& link);

// The next byte within `ticks` ticks, kTimedOut, kLineFault, or kStopped
// (abort key, stop request, port gone, carrier lost: link.result set).
// Checks the keyboard while it waits, never while bytes are flowing; a stop
// request is seen at every call.
int16_t read_byte(Link& link, int16_t ticks);

// Up to `most` bytes into `out`: what already waits, or else the first
// byte to come within `ticks` ticks, as read_byte waits for it. Result:
// bytes taken (1..most), or read_byte's kTimedOut, kLineFault or kStopped.
int16_t read_run(Link& link, uint8_t* out, int16_t most, int16_t ticks);

// Reads and drops bytes until one second passes without one (bounded: a
// line that never falls silent stops the purge after a few ring-fulls).
// Returns false when the transfer was stopped meanwhile.
bool purge(Link& link);
// purge for a sender: two CAN in a row among the bytes dropped (with
// `last`, as far_end_cancels) stop it too, with link.result kXferCancelled.
bool purge(Link& link, int16_t& last);

// Queues the n bytes at `data` in as few writes as the ring allows, waiting
// while it is full. Returns false, with link.result set, when the
// transmitter took nothing for ten seconds or the transfer was stopped.
bool put_bytes(Link& link, const uint8_t* data, std::size_t n);
// put_bytes for one byte.
bool put_byte(Link& link, uint8_t byte);

// wait_tx_empty with the keyboard checked; false, with link.result set
// (kXferLineStuck, kXferCarrierLost, kXferCancelled or the stop), when the
// ring did not empty. `last` as for wait_tx_empty.
bool wait_sent(Link& link, int16_t& last);

// Tells the far end to give up: ten CAN and ten backspaces, failures
// ignored.
void cancel(Link& link);

// For a send that has failed: drops whatever is still queued when the
// transmitter is not taking it (held, or `stuck` past the stall bound).
// Left queued, the rest of the block would reach the far end whenever the
// hold ends, and could be taken there for the first block of whatever
// comes next. A transmitter that is taking bytes keeps them: the block's
// tail leaves, so a cancel after it is seen between blocks.
void drop_held_output(int16_t port, bool stuck);

}  // namespace xmodem
