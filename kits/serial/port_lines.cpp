// SPDX-License-Identifier: MIT
// The port model's carrier and modem lines: what the line says, the carrier
// rules for a line without modem lines or gone for good, and the modem-line
// operations.
#include "kits/console/kit_wait.h"
#include "kits/serial/line_trace.h"
#include "kits/serial/port_model.h"
#include "kits/serial/port_state.h"
#include "kits/serial/serial_kit.h"

namespace port_parts {

bool status_now(LineStatus& s) {
  const bool lines = line_status(s);
  if (!lines) {
    // No modem lines: carrier present and CTS raised until the line goes.
    s.cts = s.dcd = s.dsr = true;
    s.ri = false;
  }
  if (port.gone) { s.cts = s.dcd = s.dsr = s.ri = false; }
  return lines;
}

// The line's own output queue. A program waiting for the transmitter asks
// for it over and over; between two moves of the line the answer is kept
// for a few calls instead of a system call each time.
constexpr int kOutqCalls = 16;
long output_queued() {
  if (port.outq_valid > 0) {
    --port.outq_valid;
    return port.outq;
  }
  port.outq = line_output_queued();
  port.outq_valid = port.outq > 0 ? kOutqCalls : 0;
  return port.outq;
}

// The line went away: stop touching it. What waits to be sent can never
// leave, so it is dropped, and callers waiting for an empty transmitter are
// not held forever.
void mark_gone() {
  port.gone = true;
  tx_discard();
}

}  // namespace port_parts

using namespace port_parts;

int16_t port_set_dtr(int16_t number, int16_t level) {
  if (const int16_t e = check_port(number)) return e;
  kit_step();
  if (!port.gone) line_set_dtr(level != 0);
  line_trace_modem("DTR", level != 0);
  return 0;
}

int16_t port_set_rts(int16_t number, int16_t level) {
  if (const int16_t e = check_port(number)) return e;
  kit_step();
  if (!port.gone) line_set_rts(level != 0);
  line_trace_modem("RTS", level != 0);
  return 0;
}

int16_t port_set_flow(int16_t number, int16_t, int16_t, int16_t rts_flow, int16_t cts_flow) {
  if (const int16_t e = check_port(number)) return e;
  kit_pump();
  const bool on = rts_flow != 0 || cts_flow != 0;
  if (!port.gone && line_set_flow(on) != 0) return kPortBadArgument;
  port.flow = on;
  return 0;
}

int16_t port_flow_signal(int16_t number, int16_t which) {
  if (const int16_t e = check_port(number)) return e;
  kit_step();
  if (!port.gone) line_flow_signal(which);
  return 0;
}

int16_t port_query(int16_t number, int16_t selector) {
  if (const int16_t e = check_port(number)) return e;
  kit_step();
  LineStatus s;
  switch (selector) {
    case kQueryRxEmpty: return port.rx.empty() ? 1 : 0;
    case kQueryTxEmpty:
      // The driver's queue is asked only when the ring alone cannot answer.
      if (port.gone) return 1;
      if (port.tx.count() != 0) return 0;
      return output_queued() == 0 ? 1 : 0;
    case kQueryTxEnabled: status_now(s); return tx_held(s) ? 0 : 1;
    case kQueryXoffHeld: status_now(s); return s.xoff ? 1 : 0;
    case kQueryCtsHeld: status_now(s); return held_by_cts(s) ? 1 : 0;
    default: return kPortBadArgument;
  }
}

int16_t port_line_status(int16_t number, int16_t reg, int16_t what) {
  if (check_port(number) != 0) return 0;
  kit_step();
  if (reg != 0 || what < 0 || what > 7) return kPortBadArgument;
  // The modem status register's upper half: CTS, DSR, RI, DCD.
  LineStatus s;
  status_now(s);
  const int msr = (s.cts ? 0x10 : 0) | (s.dsr ? 0x20 : 0) | (s.ri ? 0x40 : 0) | (s.dcd ? 0x80 : 0);
  line_trace_modem("DCD", s.dcd ? 1 : 0);
  return (msr >> what) & 1;
}
