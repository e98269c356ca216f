// SPDX-License-Identifier: MIT
// The kit's XMODEM receivers: xfer_xmodem_receive (128-byte blocks with the
// 8-bit checksum, started with NAK) and xfer_1k_receive (128- and 1024-byte
// blocks with CRC-16, started with "C", falling back to NAK and the
// checksum when three "C" go unanswered: no whole frame came).
//
// On a noisy line a frame is whole only when nothing follows its check at
// once: a byte already waiting behind it means a longer frame than the
// mode expects (a doubled byte, or a CRC frame read for a checksum one),
// whose check may hold by chance. Such a frame is not taken; the line is
// purged and the block NAKed. EOT ends the file only when a second of
// silence follows it (before any block, only one that answers our NAK of a
// first).
//
// After a fallback the sender's check is in doubt until a block is taken or
// a CRC holds: the sender may have kept the CRC that "C" asked for (each of
// its answers lost a byte), and a CRC frame that loses a byte reads as a
// checksum frame whose sum matches one time in 256. So a frame of CRC
// length sends the receiver back to CRC, whether or not its CRC holds; back
// in CRC, a frame that stops where a checksum frame ends, its sum holding,
// is a checksum sender's, and the receiver falls back again. Such a stop
// with the sum failing is a CRC sender's copy that lost a byte: until one
// whose sum holds comes, a whole checksum frame is NAKed once and only its
// next copy is taken. A CRC sender's copies must lose a byte and match by
// chance twice to be kept.
//
// Both take either block size. The file is created or truncated first and
// gets every accepted block whole, padding included (XMODEM carries no
// length); on failure the blocks already written stay. A block is written
// straight to the file, not through a stream buffer, before it is
// acknowledged: a write that fails or falls short (disk full, file-size
// limit) cuts the file back to its last whole block and fails the transfer
// unacknowledged.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "kits/serial/xmodem_frame.h"
#include "kits/serial/xmodem_link.h"
#include "kits/support/write_all.h"

namespace {

using namespace xmodem;

constexpr int16_t kStartTicks = 3 * kSecond;   // "C": wait this long for a block
constexpr int16_t kBlockTicks = 10 * kSecond;  // NAK and between blocks
constexpr int16_t kCharTicks = kSecond;        // inside a block
constexpr int kCrcTries = 3;

struct Receiver {
  Link link;
  int fd;               // the file being received
  off_t written;        // bytes of whole blocks in it
  bool crc;             // the check we asked for
  bool check_in_doubt;  // fell back, and neither a block nor a CRC has settled the check since
  bool sum_trusted;     // in doubt, a whole checksum frame may be taken at its first copy
  bool eot_asked;       // an EOT before any block was NAKed: the next thing to come
  bool answered;        // a whole frame has come: the check is settled
  uint8_t expected;     // number of the next new block
  int32_t blocks;       // new blocks written
  int16_t errors;       // errors on the current block
  int crc_tries;        // "C" sent without an answer
  int start_tries;      // NAK sent without an answer before the first block
  std::array<uint8_t, kLongBlock + 4> frame;
};

// What a frame came to: a new block, a repeat of the last one, a bad block or
// noise, silence, the end of the file, or the end of the transfer.
enum class Got { block, repeat, bad, asked, stop, timed_out, complete };

bool send_byte(Receiver& r, uint8_t b) { return put_byte(r.link, b); }

void fall_back(Receiver& r) {
  r.crc = false;
  r.check_in_doubt = true;
  show(r.link, "Falling back to checksum mode");
}

void back_to_crc(Receiver& r) {
  r.crc = true;
  show(r.link, "Back to CRC mode");
}

// Appends one block to the file; false, with the file cut back to its last
// whole block, when the block does not go in whole.
bool write_block(Receiver& r, std::span<const uint8_t> data) {
  const std::size_t went = write_counted(r.fd, data.data(), data.size());
  if (went != data.size()) {
    if (went > 0 && ftruncate(r.fd, r.written) == 0) lseek(r.fd, r.written, SEEK_SET);
    return false;
  }
  r.written += static_cast<off_t>(data.size());
  return true;
}

// While a file is received, a write beyond the file-size limit fails with
// EFBIG instead of ending the process: the transfer fails and says so.
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    saved_ = sigaction(SIGXFSZ, &ignore, &previous_) == 0;
  }
  ~FileSizeSignalIgnored() {
    if (saved_) sigaction(SIGXFSZ, &previous_, nullptr);
  }
  FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

 private:
  struct sigaction previous_ {};
  bool saved_ = false;
};

// Whether the frame read so far, its number pair and 8-bit sum, is a whole
// checksum frame.
bool checksum_frame_holds(const Receiver& r, std::size_t length) {
  return static_cast<uint8_t>(r.frame[0] ^ r.frame[1]) == 0xFF &&
         checksum(std::span<const uint8_t>(&r.frame[2], length)) == r.frame[2 + length];
}

// Reads the rest of a block whose first byte (SOH or STX) has arrived and
// acknowledges it when it is good and new or a repeat.
Got read_block(Receiver& r, std::size_t length) {
  const std::size_t check_bytes = r.crc ? 2 : 1;
  const std::size_t total = 2 + length + check_bytes;
  // What already waits is taken in runs; each wait for more is a wait for
  // one character.
  for (std::size_t i = 0; i < total;) {
    const int16_t n = read_run(r.link, &r.frame[i], static_cast<int16_t>(total - i), kCharTicks);
    if (n == kStopped) return Got::stop;
    if (n < 0) {
      show(r.link, "Timed out inside block %ld   Errors: %d", static_cast<long>(r.blocks + 1),
           r.errors + 1);
      if (r.crc && i + 1 == total) {  // where a checksum frame ends
        r.sum_trusted = checksum_frame_holds(r, length);
        if (r.check_in_doubt && r.sum_trusted) fall_back(r);
      }
      return Got::bad;
    }
    i += static_cast<std::size_t>(n);
  }
  // A frame that came whole in length, in time, is the sender's answer even
  // when its check fails: the sender has started in the mode we asked for,
  // and a NAK asks it for the block again in that mode. Only a stray byte or
  // a fragment that ran out inside the frame (above) is noise, one more
  // unanswered try of the start.
  r.answered = true;
  // Anything right behind the check: the frame is longer than the mode's.
  const int16_t behind = port_getc(r.link.port);
  if (behind != kPortNoByte) {
    // After our fallback, one byte more and nothing behind it is a frame of
    // CRC length: a CRC sender's, hit or whole. Ask for CRC again rather than
    // trust a chance match of the sum on some later copy that loses a byte.
    // The frame itself is not taken either way; a CRC that holds settles
    // the check.
    if (r.check_in_doubt && !r.crc && behind >= 0 && port_query(r.link.port, kQueryRxEmpty) == 1) {
      back_to_crc(r);
      r.check_in_doubt = crc16(std::span<const uint8_t>(&r.frame[2], length)) !=
                         static_cast<uint16_t>((r.frame[2 + length] << 8) | behind);
    }
    show(r.link, "Bad block %ld   Errors: %d", static_cast<long>(r.blocks + 1), r.errors + 1);
    return Got::bad;
  }
  const uint8_t number = r.frame[0];
  const std::span<const uint8_t> data(&r.frame[2], length);
  bool good = static_cast<uint8_t>(number ^ r.frame[1]) == 0xFF;
  if (good && r.crc) {
    const uint16_t want = static_cast<uint16_t>((r.frame[2 + length] << 8) | r.frame[3 + length]);
    good = crc16(data) == want;
  } else if (good) {
    good = checksum(data) == r.frame[2 + length];
  }
  if (!good) {
    show(r.link, "Bad block %ld   Errors: %d", static_cast<long>(r.blocks + 1), r.errors + 1);
    return Got::bad;
  }
  if (r.check_in_doubt && !r.crc && !r.sum_trusted) {
    r.sum_trusted = true;
    show(r.link, "Unconfirmed block %ld   Errors: %d", static_cast<long>(r.blocks + 1),
         r.errors + 1);
    return Got::bad;
  }
  // A block taken settles the check: a CRC sender's frame passes the sum
  // only by chance, and a checksum sender's never reaches CRC length whole.
  r.check_in_doubt = false;
  if (number == static_cast<uint8_t>(r.expected - 1) && r.blocks > 0) {
    // The sender missed our ACK: acknowledge again, keep nothing. A sender
    // that repeats for ever must not keep us for ever: repeats are errors.
    if (++r.errors >= kRetryLimit) {
      r.link.result = kXferTooManyErrors;
      show(r.link, "Exceeded maximum error count");
      return Got::stop;
    }
    return send_byte(r, kAck) ? Got::repeat : Got::stop;
  }
  if (number != r.expected) {
    r.link.result = kXferOutOfSequence;
    show(r.link, "Block out of sequence");
    return Got::stop;
  }
  if (!write_block(r, data)) {
    r.link.result = kXferWriteError;
    show(r.link, "Failed to write file");
    return Got::stop;
  }
  ++r.expected;
  ++r.blocks;
  if (!send_byte(r, kAck)) return Got::stop;
  show(r.link, "Received block %ld   Errors: %d", static_cast<long>(r.blocks), r.errors);
  r.errors = 0;
  return Got::block;
}

// EOT ends the file once a second of silence confirms it: a noise byte
// that looked like EOT must not cut the file short, and a second EOT right
// behind the first is no confirmation (an SOH hit into EOT is followed by
// block number 4, which is EOT too). Before any block the line is silent
// between our start characters, so a noise EOT would be followed by silence
// too: that first EOT is NAKed, and only an EOT that answers the NAK ends
// the (empty) file.
Got confirm_eot(Receiver& r, bool answers_nak) {
  const int16_t v = read_byte(r.link, kSecond);
  if (v == kStopped) return Got::stop;
  if (v != kTimedOut) return Got::bad;
  if (r.blocks == 0 && !answers_nak) {
    r.eot_asked = true;
    return send_byte(r, kNak) ? Got::asked : Got::stop;
  }
  return send_byte(r, kAck) ? Got::complete : Got::stop;
}

// Asks for the next block: "C" while a CRC start is still being tried, else
// NAK. Before the first block the start rule counts the tries. False when
// the transfer ends.
bool ask_for_block(Receiver& r) {
  uint8_t c = kNak;
  if (!r.answered && r.crc) {
    if (r.crc_tries == kCrcTries) {
      fall_back(r);
    } else {
      c = kCrcStart;
      ++r.crc_tries;
    }
  }
  if (!r.answered && c == kNak && ++r.start_tries > kRetryLimit) {
    r.link.result = kXferNoStart;
    show(r.link, "Sender did not start");
    return false;
  }
  return send_byte(r, c);
}

// Reads the rest of the frame that `v` (a read_byte result) begins.
Got take_frame(Receiver& r, int16_t v) {
  const bool answers_nak = r.eot_asked;
  r.eot_asked = false;
  if (v == kStopped) return Got::stop;
  if (v == kTimedOut) return Got::timed_out;
  if (v == kSoh || v == kStx) return read_block(r, v == kStx ? kLongBlock : kShortBlock);
  if (v == kEot) return confirm_eot(r, answers_nak);
  if (v == kCan) {
    const int16_t w = read_byte(r.link, kSecond);
    if (w == kStopped) return Got::stop;
    if (w == kCan) {
      r.link.result = kXferCancelled;
      show(r.link, "Remote end sent cancel code");
      return Got::stop;
    }
  }
  return Got::bad;
}

// A bad block, noise or a time-out: lets the line fall silent and, once a
// block has checked out, counts an error against the current block. False
// when the transfer ends.
bool count_error(Receiver& r, Got got) {
  if (got == Got::timed_out) {
    if (!r.answered) return true;  // the start phase counts its own tries
    show(r.link, "Timed out waiting for block %ld   Errors: %d", static_cast<long>(r.blocks + 1),
         r.errors + 1);
  } else if (!purge(r.link)) {
    return false;
  }
  if (!r.answered) return true;  // before the first block the start rule counts
  if (++r.errors >= kRetryLimit) {
    r.link.result = kXferTooManyErrors;
    show(r.link, "Exceeded maximum error count");
  }
  return true;
}

// Takes blocks until the file is complete or the transfer ends.
void receive_blocks(Receiver& r) {
  bool ask = true;  // send the start character or NAK before the next wait
  while (r.link.result == 0) {
    if (ask) {
      if (!ask_for_block(r)) return;
      ask = false;
    }
    const bool crc_wait = !r.answered && r.crc;
    const Got got = take_frame(r, read_byte(r.link, crc_wait ? kStartTicks : kBlockTicks));
    if (got == Got::stop || got == Got::complete) return;
    if (got == Got::block || got == Got::repeat || got == Got::asked) continue;
    ask = true;
    if (!count_error(r, got)) return;
  }
}

int16_t receive(int16_t port, const char* file_name, XferStatusFn status, XferIdleFn idle,
                int16_t abort_key, bool crc) {
  const FileSizeSignalIgnored no_size_signal;
  Receiver r{};
  r.link = {port, status, idle, abort_key, 0};
  r.crc = crc;
  r.sum_trusted = true;
  r.expected = 1;

  show(r.link, "Receiving file %s", file_name);
  r.fd = open(file_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (r.fd < 0) {
    show(r.link, "Failed to open file");
    cancel(r.link);
    return kXferFileError;
  }
  receive_blocks(r);

  if (close(r.fd) != 0 && r.link.result == 0) {
    r.link.result = kXferWriteError;
    show(r.link, "Failed to write file");
  }
  if (r.link.result != 0) {
    // Also after the sender's CAN CAN: noise can fake one, and a sender
    // still mid-file would go on into whatever comes next.
    cancel(r.link);
    return r.link.result;
  }
  show(r.link, "Transfer complete");
  return 0;
}

}  // namespace

int16_t xfer_xmodem_receive(int16_t port, const char* file_name, XferStatusFn status,
                            XferIdleFn idle, int16_t abort_key) {
  return receive(port, file_name, status, idle, abort_key, false);
}

int16_t xfer_1k_receive(int16_t port, const char* file_name, XferStatusFn status, XferIdleFn idle,
                        int16_t abort_key) {
  return receive(port, file_name, status, idle, abort_key, true);
}
