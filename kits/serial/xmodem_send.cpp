// SPDX-License-Identifier: MIT
// The kit's XMODEM sender: 128-byte blocks, started by the receiver's NAK
// (8-bit checksum) or "C" (CRC-16), the last block filled with SUB.
#include <array>
#include <cstdio>

#include "kits/serial/xmodem_frame.h"
#include "kits/serial/xmodem_link.h"

namespace {

using namespace xmodem;

constexpr int16_t kStartTicks = 60 * kSecond;
constexpr int16_t kAnswerTicks = 10 * kSecond;

enum class Answer { ack, retry, stop };

// Waits for the receiver's start character; sets crc from it. `last` is
// the receiver's last byte, kept over the whole send (far_end_cancels).
bool wait_for_start(Link& link, bool& crc, int16_t& last) {
  const uint32_t start = tick_count();
  for (;;) {
    const int32_t left = kStartTicks - static_cast<int32_t>(tick_count() - start);
    if (left <= 0) break;
    const int16_t v = read_byte(link, static_cast<int16_t>(left));
    if (v == kStopped) return false;
    if (v == kTimedOut) break;
    if (far_end_cancels(last, v)) {
      link.result = kXferCancelled;
      show(link, "Remote end sent cancel code");
      return false;
    }
    if (v == kNak || v == kCrcStart) {
      crc = v == kCrcStart;
      return true;
    }
  }
  link.result = kXferNoStart;
  show(link, "Receiver did not start");
  return false;
}

// The receiver's answer to a block or EOT. A NAK, a further start character
// or any other byte is a refusal, and the copy goes once the line is
// silent: an ACK read after other bytes may be a byte of anything (a far
// end that sends frames of its own holds ACKs in their data). Whatever
// waits right behind an ACK is dropped with it.
Answer wait_for_answer(Link& link, int16_t& last) {
  const uint32_t start = tick_count();
  for (;;) {
    const int32_t left = kAnswerTicks - static_cast<int32_t>(tick_count() - start);
    if (left <= 0) return Answer::retry;
    const int16_t v = read_byte(link, static_cast<int16_t>(left));
    if (v == kStopped) return Answer::stop;
    if (v == kTimedOut) return Answer::retry;
    if (v >= 0 && far_end_cancels(last, v)) {
      link.result = kXferCancelled;
      show(link, "Remote end sent cancel code");
      return Answer::stop;
    }
    if (v == kAck) {
      // What came right behind the ACK (noise, a doubled ACK) answers
      // nothing: read later, it would be taken for the next block's answer.
      if (!drop_waiting(link.port, last)) return Answer::ack;
      link.result = kXferCancelled;
      show(link, "Remote end sent cancel code");
      return Answer::stop;
    }
    if (v >= 0) return Answer::retry;
  }
}

// Queues the frame and lets it leave the transmit ring: the answer is
// waited for only once the receiver can have it all, and a frame is never
// queued again while a copy still waits (a held transmitter).
bool send_frame(Link& link, std::span<const uint8_t> frame, int16_t& last) {
  return put_bytes(link, frame.data(), frame.size()) && wait_sent(link, last);
}

}  // namespace

int16_t xfer_xmodem_send(int16_t port, const char* file_name, XferStatusFn status, XferIdleFn idle,
                         int16_t abort_key) {
  Link link{port, status, idle, abort_key, 0};
  show(link, "Sending file %s", file_name);
  std::FILE* file = open_for_sending(file_name);
  if (file == nullptr) {
    show(link, "Failed to open file");
    cancel(link);
    return kXferFileError;
  }

  bool crc = false;
  std::array<uint8_t, 3 + kShortBlock + 2> frame{};
  int32_t block = 0;
  int16_t last = -1;
  if (wait_for_start(link, crc, last)) {
    for (;;) {
      // Frame the next block, or EOT at the end of the file.
      std::size_t n = std::fread(&frame[3], 1, kShortBlock, file);
      if (n < kShortBlock && std::ferror(file)) {
        link.result = kXferReadError;
        show(link, "Failed to read file");
        break;
      }
      std::size_t length = 1;
      if (n == 0) {
        frame[0] = kEot;
        show(link, "File transmission complete");
      } else {
        ++block;
        for (std::size_t i = n; i < kShortBlock; ++i) frame[3 + i] = kSub;
        const std::span<const uint8_t> data(&frame[3], kShortBlock);
        frame[0] = kSoh;
        frame[1] = static_cast<uint8_t>(block);
        frame[2] = static_cast<uint8_t>(255 - frame[1]);
        length = 3 + kShortBlock;
        if (crc) {
          const uint16_t c = crc16(data);
          frame[length++] = static_cast<uint8_t>(c >> 8);
          frame[length++] = static_cast<uint8_t>(c);
        } else {
          frame[length++] = checksum(data);
        }
      }

      int16_t errors = 0;
      Answer a = Answer::retry;
      while (a == Answer::retry) {
        // Before a copy goes again, let the line fall silent, so that the
        // next answer read is the answer to this copy and not a late one
        // to the last.
        if (errors > 0 && !purge(link, last)) {
          a = Answer::stop;
          break;
        }
        if (n != 0) show(link, "Sending block %ld   Errors: %d", static_cast<long>(block), errors);
        if (!send_frame(link, std::span<const uint8_t>(frame.data(), length), last)) {
          a = Answer::stop;
          break;
        }
        a = wait_for_answer(link, last);
        if (a == Answer::retry && ++errors >= kRetryLimit) {
          link.result = kXferTooManyErrors;
          show(link, "Exceeded maximum error count");
          a = Answer::stop;
        }
      }
      if (a == Answer::stop) break;
      // The block went more than once: the ACK may be a late answer to a
      // copy before, the last copy's own still on its way (or the other
      // way round). Read later, that one would be taken for the next
      // block's, so the line falls silent first.
      if (errors > 0 && n != 0 && !purge(link, last)) break;
      if (n == 0) break;  // EOT acknowledged
    }
  }

  std::fclose(file);
  if (link.result != 0) {
    drop_held_output(port, link.result == kXferLineStuck);
    // Also after the receiver's CAN CAN: noise can fake one, and a receiver
    // still mid-file would take the next upload's blocks for this one's.
    cancel(link);
    return link.result;
  }
  return 0;
}
