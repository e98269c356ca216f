// SPDX-License-Identifier: MIT
// The port model's transmit ring, its holds and the path of every byte onto
// the line (port_model.cpp says when bytes leave).
#include <algorithm>
#include <array>
#include <span>

#include "kits/console/kit_wait.h"
#include "kits/serial/line_trace.h"
#include "kits/serial/port_model.h"
#include "kits/serial/port_state.h"
#include "kits/serial/serial_kit.h"

namespace port_parts {

namespace {

// A burst's bytes are written at the latest when the ring is full.
constexpr std::size_t kTxBatch = kTxRingSize;

// Every byte leaving the transmit ring passes here.
void tx_left(std::span<const uint8_t> bytes) { port.tx.head += bytes.size(); }

// The queued bytes from the front: the ring's own stretch, or, where they
// wrap, all of them gathered.
std::span<const uint8_t> tx_queued_run() {
  TxRing& tx = port.tx;
  const std::size_t queued = tx.count();
  const std::size_t at = static_cast<std::size_t>(tx.head % kTxRingSize);
  const std::size_t first = std::min(queued, kTxRingSize - at);
  const uint8_t* const ring = tx.bytes.data();
  if (first == queued) return {ring + at, queued};
  std::copy_n(ring + at, first, tx.gather.begin());
  std::copy_n(ring, queued - first, tx.gather.begin() + static_cast<long>(first));
  return {tx.gather.data(), queued};
}

}  // namespace

void tx_discard() { port.tx.head = port.tx.tail; }

bool held_by_cts(const LineStatus& s) { return port.flow && !s.cts; }
bool tx_held(const LineStatus& s) { return held_by_cts(s) || s.xoff || s.stopped; }

// Bytes from the transmit ring onto the line until it is empty, the line
// takes no more or a hold keeps them back. The hold is looked at before
// every write: a line may take a byte a write (the simulated one, whose far
// end answers each), and an answer that holds the transmitter stops the
// very next byte. True when bytes left.
bool transmit() {
  bool moved = false;
  for (std::size_t bound = 0; bound < 2 * kTxRingSize && !port.gone; ++bound) {
    const std::span<const uint8_t> run = tx_queued_run();
    if (run.empty()) break;
    LineStatus s;
    status_now(s);
    if (tx_held(s)) break;
    const long n = line_write(run.data(), run.size());
    if (n < 0) mark_gone();
    if (n <= 0) break;
    tx_left(run.first(static_cast<std::size_t>(n)));
    moved = true;
  }
  return moved;
}

}  // namespace port_parts

using namespace port_parts;

std::size_t port_tx_peak() { return port.tx_peak; }
std::size_t port_tx_queued() { return port.open ? port.tx.count() : 0; }

int16_t port_putc(int16_t number, int16_t byte) {
  if (const int16_t e = check_port(number)) return e;
  port.putting = true;
  kit_step();
  port.putting = false;
  if (port.gone) {
    kit_note_progress();
    return 0;  // nowhere to go: taken and dropped, as a dead line would
  }
  TxRing& tx = port.tx;
  if (tx.count() >= kTxRingSize) transmit();  // a full ring makes room if the line takes it
  const uint64_t t = tx.tail;
  const std::size_t queued = tx.count();
  if (queued >= kTxRingSize || line_refuses_tx()) return kPortTxFull;
  tx.bytes[t % kTxRingSize] = static_cast<uint8_t>(byte);
  line_trace_tx({&tx.bytes[t % kTxRingSize], 1});
  tx.tail = t + 1;
  port.tx_peak = std::max(port.tx_peak, queued + 1);
  kit_note_progress();
  if (queued + 1 >= kTxBatch) transmit();  // a batch: out now
  return 0;
}

int16_t port_write(int16_t number, const uint8_t* data, int16_t n) {
  if (const int16_t e = check_port(number)) return e;
  if (data == nullptr || n < 0) return kPortBadArgument;
  port.putting = true;
  kit_step();
  port.putting = false;
  if (port.gone) {
    kit_note_progress();
    return n;  // as port_putc: taken and dropped
  }
  if (n == 0) return 0;
  TxRing& tx = port.tx;
  if (tx.count() >= kTxRingSize) transmit();  // a full ring makes room if the line takes it
  const uint64_t t = tx.tail;
  const std::size_t queued = tx.count();
  if (queued >= kTxRingSize || line_refuses_tx()) return kPortTxFull;
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), kTxRingSize - queued);
  for (std::size_t done = 0; done < take;) {
    const std::size_t at = static_cast<std::size_t>((t + done) % kTxRingSize);
    const std::size_t run = std::min(take - done, kTxRingSize - at);
    std::copy_n(data + done, run, tx.bytes.begin() + static_cast<long>(at));
    line_trace_tx({&tx.bytes[at], run});
    done += run;
  }
  tx.tail = t + take;
  port.tx_peak = std::max(port.tx_peak, queued + take);
  kit_note_progress();
  transmit();  // what the program hands over whole leaves now
  return static_cast<int16_t>(take);
}

int16_t port_tx_free(int16_t number) {
  if (check_port(number) != 0) return 0;
  kit_step();
  const std::size_t queued = port.tx.count();
  // The driver's queue is asked only when the ring leaves room to answer.
  const long used =
      static_cast<long>(queued) + ((port.gone || queued >= kTxRingSize) ? 0 : output_queued());
  return static_cast<int16_t>(used >= kTxRingSize ? 0 : kTxRingSize - used);
}
