// SPDX-License-Identifier: MIT
// The 1K-block sender (see send_1k.h).
//
// Its start rule and its error count differ from the kit's sender: the
// service starts an upload with "K" (or NAK for the checksum), and errors
// add up over the whole file rather than per block.
#include "sessionrun/link/send_1k.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "kits/serial/xmodem_frame.h"
#include "kits/serial/xmodem_link.h"

namespace {

using namespace xmodem;

constexpr uint8_t kErrorLimit = 25;
constexpr int16_t kWaitTicks = kTicksPerSecond;
constexpr int kStartWaits = 20;
constexpr int kAckWaits = 3;
constexpr std::size_t kLongThreshold = 896;
// A frame: SOH or STX, the block number and its complement, the data, then
// one check byte (checksum) or two (CRC).
constexpr std::size_t kFrameHead = 3;
// Bound on the last drain of cancel_transfer: a line that never stops
// sending. (drain_line and wait_tx_empty keep bounds of their own.)
constexpr int kDrainLimit = 2 * kRxRingSize;

// The state of one send.
struct TransferContext {
  int32_t block_counter;
  int32_t bytes_read;
  int32_t file_size;
  XferStatusFn status;
  XferIdleFn idle;
  // The frame being sent: header, the block's data, the check value.
  std::array<uint8_t, kFrameHead + kLongBlock + 2> frame;
  std::FILE* file;
  const char* file_name;
  int16_t port;
  int16_t abort_key;
  int16_t result;
  uint16_t block_length;
  uint16_t check_value;
  uint16_t block_number;
  uint8_t error_count;
  int16_t last_received;
  uint8_t crc_mode;
};

TransferContext context;

void show(TransferContext& t, const char* format, ...) __attribute__((format(printf, 2, 3)));
void show(TransferContext& t, const char* format, ...) {
  va_list args;
  va_start(args, format);
  show_status(t.status, format, args);
  va_end(args);
}

// False, with -605, when the abort key was pressed or a stop request came;
// other keys are dropped.
bool keyboard_check(TransferContext& t) {
  if (!abort_requested(t.idle, &t, t.abort_key)) return true;
  t.result = kSendAborted;
  show(t, "User hit abort key");
  return false;
}

// A receiver that keeps answering leaves no empty wait for the keyboard
// checks: a stop request is looked for at every attempt and every block.
bool stop_check(TransferContext& t) { return stop_requested() == 0 || keyboard_check(t); }

// keyboard_check as the line operations call it.
bool check_keys(void* caller) { return keyboard_check(*static_cast<TransferContext*>(caller)); }

// Drops bytes until a wait of kWaitTicks brings none. False on the abort key,
// and, with -606, on two CAN in a row (the last received byte counts, so a
// CAN that answered a block and one dropped here make a cancel).
bool drain_line(TransferContext& t) {
  switch (xmodem::drain_line(t.port, kWaitTicks, check_keys, &t, t.last_received)) {
    case Drain::quiet: return true;
    case Drain::stopped: return false;
    case Drain::cancelled: t.result = kSendCancelled; return false;
  }
  return false;
}

// Counts one error; false (with -608) when the start has failed for good.
bool count_start_error(TransferContext& t) {
  if (++t.error_count >= kErrorLimit) {
    t.result = kSendNoStart;
    return false;
  }
  return true;
}

bool wait_for_start(TransferContext& t) {
  bool first_c = true;
  for (;;) {
    if (!stop_check(t)) return false;
    int16_t v = kPortNoByte;
    for (int i = 0; i < kStartWaits; ++i) {
      v = port_getc_wait(t.port, kWaitTicks);
      if (v >= 0) break;
      if (!keyboard_check(t)) return false;
    }
    if (v < 0) {
      if (!count_start_error(t)) return false;
      continue;
    }
    const int16_t previous = t.last_received;
    t.last_received = v;
    switch (v) {
      case kNak:
        if (t.crc_mode) {
          show(t, "Falling back to checksum mode");
          t.crc_mode = 0;
        }
        return true;
      case kCan:
        if (previous == kCan) {
          t.result = kSendCancelled;
          show(t, "Remote end sent cancel code");
          return false;
        }
        break;
      case 'K':
        if (t.crc_mode) {
          t.error_count = 0;
          return true;
        }
        break;
      case 'C':
        if (t.crc_mode && first_c) {
          first_c = false;
          continue;
        }
        break;
      case 'G': break;
      default:
        if (!drain_line(t)) {
          if (t.result == kSendCancelled) show(t, "Remote end sent cancel code");
          return false;
        }
        break;
    }
    if (!count_start_error(t)) return false;
  }
}

// Loads the next block into the frame; false when the file has no more.
bool read_next_block(TransferContext& t) {
  const int32_t remaining = t.file_size - t.bytes_read;
  t.block_length = remaining > static_cast<int32_t>(kLongThreshold) ? kLongBlock : kShortBlock;
  uint8_t* const data = &t.frame[kFrameHead];
  const std::size_t n = std::fread(data, 1, t.block_length, t.file);
  if (n < t.block_length && std::ferror(t.file)) {
    // A read error must not pass for the end of the file.
    t.result = kSendReadFailed;
    show(t, "Failed to read file");
    t.block_length = 0;
    return false;
  }
  if (n == 0) {
    t.block_length = 0;
    return false;
  }
  for (std::size_t i = n; i < t.block_length; ++i) data[i] = kSub;
  t.block_number = static_cast<uint16_t>(t.block_counter & 0xFF);
  ++t.block_counter;
  t.bytes_read += static_cast<int32_t>(n);
  return true;
}

// The frame's parts, as a refusal names them: the byte refused at `at`.
const char* refused_part(std::size_t at, std::size_t block_length) {
  if (at == 0) return "Error sending first character";
  if (at < kFrameHead) return "Error sending block number";
  if (at < kFrameHead + block_length) return "Error sending buffer";
  return "Error sending checksum";
}

// Frames the loaded block and queues it with one write.
bool send_block(TransferContext& t) {
  show(t, "Sending block %ld   Errors: %d", static_cast<long>(t.block_counter - 1), t.error_count);
  t.frame[0] = t.block_length == kShortBlock ? kSoh : kStx;
  t.frame[1] = static_cast<uint8_t>(t.block_number);
  t.frame[2] = static_cast<uint8_t>(255 - t.block_number);
  const std::span<const uint8_t> data(&t.frame[kFrameHead], t.block_length);
  std::size_t length = kFrameHead + t.block_length;
  if (t.crc_mode) {
    t.check_value = crc16(data);
    t.frame[length++] = static_cast<uint8_t>(t.check_value >> 8);
    t.frame[length++] = static_cast<uint8_t>(t.check_value & 0xFF);
  } else {
    t.check_value = checksum(data);
    t.frame[length++] = static_cast<uint8_t>(t.check_value);
  }
  const int16_t queued = port_write(t.port, t.frame.data(), static_cast<int16_t>(length));
  if (queued == static_cast<int16_t>(length)) return true;
  show(t, "%s", refused_part(queued > 0 ? static_cast<std::size_t>(queued) : 0, t.block_length));
  t.result = kSendBlockRefused;
  return false;
}

bool wait_for_ack(TransferContext& t) {
  // Let the block leave the transmit ring first. A ring that will not empty
  // (a transmitter held too long, a dead line) fails the send: counting it
  // as no answer would queue the block again on top of the waiting copy.
  switch (wait_tx_empty(t.port, check_keys, &t, t.last_received)) {
    case TxWait::empty: break;
    case TxWait::stopped: return false;
    case TxWait::stalled:
      t.result = kSendLineStuck;
      show(t, "Transmitter stalled");
      return false;
    case TxWait::carrier_lost:
      t.result = kSendCarrierLost;
      show(t, "Carrier lost");
      return false;
    case TxWait::cancelled:  // as any cancel that answers a block: no text
      t.result = kSendCancelled;
      return false;
  }
  int16_t v = kPortNoByte;
  for (int i = 0; i < kAckWaits; ++i) {
    v = port_getc_wait(t.port, kWaitTicks);
    if (v >= 0) break;
    if (!keyboard_check(t)) return false;
  }
  if (v < 0) return false;
  const int16_t previous = t.last_received;
  t.last_received = v;
  switch (v) {
    case kAck:
      // What came right behind the ACK (noise, a doubled ACK) answers
      // nothing: read later, it would be taken for the next block's answer.
      if (!drop_waiting(t.port, t.last_received)) return true;
      t.result = kSendCancelled;
      return false;
    case kNak: return false;
    case kCan:
      if (previous == kCan) t.result = kSendCancelled;
      return false;
    default: return false;  // not an answer: the line is purged before the retry
  }
}

void cancel_transfer(TransferContext& t) {
  drop_held_output(t.port, t.result == kSendLineStuck);
  for (int i = 0; i < 10; ++i) port_putc(t.port, kCan);
  for (int i = 0; i < 10; ++i) port_putc(t.port, kBs);
  ticks_wait(kWaitTicks);
  for (int n = 0; n < kDrainLimit && port_getc(t.port) >= 0; ++n) {}
}

// Steps 1 to 7 of a send; the caller does the ending.
void run_send(TransferContext& t) {
  if (!keyboard_check(t)) return;

  show(t, "Opening file %s", t.file_name);
  t.file = open_for_sending(t.file_name);
  long size = -1;
  if (t.file != nullptr && std::fseek(t.file, 0, SEEK_END) == 0) size = std::ftell(t.file);
  if (size < 0 || size > std::numeric_limits<int32_t>::max() ||
      std::fseek(t.file, 0, SEEK_SET) != 0) {
    show(t, "Failed to open file");
    t.result = kSendOpenFailed;
    return;
  }
  t.bytes_read = 0;
  t.file_size = static_cast<int32_t>(size);
  if (!keyboard_check(t)) return;

  if (!wait_for_start(t)) return;
  t.error_count = 0;
  if (!read_next_block(t)) {
    if (t.result == 0) t.result = kSendEmptyFile;
    return;
  }
  bool resent = false;  // the block (or EOT) has gone more than once
  for (;;) {
    if (!stop_check(t)) return;
    const bool eot = t.block_length == 0;
    if (!eot) {
      if (!send_block(t)) return;
    } else {
      show(t, "File transmission complete");
      if (port_putc(t.port, kEot) != 0) {
        t.result = kSendEotRefused;
        return;
      }
    }
    if (wait_for_ack(t)) {
      if (eot) return;  // the file is sent
      // The block went more than once: the ACK may be a late answer to a
      // copy before, the last copy's own still on its way (or the other
      // way round). Read later, that one would be taken for the next
      // block's, so the line falls silent first.
      if (resent && !drain_line(t)) return;
      resent = false;
      if (!read_next_block(t) && t.result != 0) return;
      continue;
    }
    if (t.result != 0) return;
    if (++t.error_count >= kErrorLimit) {
      show(t, "Exceeded maximum error count");
      t.result = kSendTooManyErrors;
      return;
    }
    // Before the block or EOT goes again, let the line fall silent, so that
    // the next answer read is the answer to this copy and not a late one to
    // the last. A cancel among what falls is still a cancel.
    if (!drain_line(t)) return;
    resent = true;
  }
}

}  // namespace

int16_t send_1k(int16_t port, const char* file_name, XferStatusFn status, XferIdleFn idle,
                int16_t abort_key) {
  TransferContext& t = context;
  t = TransferContext{};
  t.status = status;
  t.idle = idle;
  t.file_name = file_name;
  t.port = port;
  t.abort_key = abort_key;
  t.result = 0;
  t.error_count = 0;
  t.last_received = -1;
  t.block_counter = 1;
  t.crc_mode = 1;

  run_send(t);

  if (t.file != nullptr) std::fclose(t.file);
  t.file = nullptr;
  if (t.result != 0) cancel_transfer(t);
  return t.result;
}
