// SPDX-License-Identifier: MIT
#include "kits/serial/telnet_codec.h"

#include "kits/support/check.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

using namespace telnet;

namespace {

// Turns a telnet byte stream into plain data and back, and runs the client half of COM port
// control on top of it. telnet_start resets the codec and queues the opening requests;
// telnet_decode then feeds received bytes through a state machine that stores data, answers
// negotiation into c.out and keeps finished sub-negotiations in c.subs. The owner sends c.out and
// removes the sent part with telnet_consume_out, and empties c.subs with telnet_take_subs, without
// which decoding stops once the slots are full. The comport_ functions queue commands into the
// same c.out and count them in ComPortClient::pending, which comport_answer uses to match the
// server's replies to requests.
enum : uint8_t { kData, kCommand, kOption, kSubOption, kSubData, kSubIac };

// The options each end agrees to, when the peer asks or offers.
bool agree_us(TelnetRole role, uint8_t option) {
  if (option == kBinary || option == kSga) return true;
  // Only client_rfc2217 performs the COM port option, so a DO for it is answered WONT in the other
  // roles.
  return option == kComPort && role == TelnetRole::client_rfc2217;
}

bool agree_him(TelnetRole role, uint8_t option) {
  if (option == kBinary || option == kSga) return true;
  // A server that echoes is what a modem line does anyway: we never echo.
  return option == kEcho && role != TelnetRole::server;
}

void queue(TelnetCodec& c, uint8_t verb, uint8_t option) {
  // An answer goes in whole or not at all: a partial one would make the peer read the following
  // bytes as part of this command.
  if (c.out_length + 3 > sizeof c.out) return;  // a flood of requests: the answers that fit
  c.out[c.out_length++] = kIac;
  c.out[c.out_length++] = verb;
  c.out[c.out_length++] = option;
}

// Whether option `o` may still be answered; counts the answer when it may.
bool may_answer(TelnetCodec& c, uint8_t o) {
  if (c.answered[o] >= kTelnetAnswersPerOption) {
    ++c.requests_ignored;
    return false;
  }
  ++c.answered[o];
  return true;
}

// One request or answer from the peer, by the rules of RFC 1143 for a side
// that asks only to enable. `state` is the option's state on the side the
// verb speaks of, `asked` our request for it waiting. An enable over the
// option's answers is ignored; a disable is always accepted (RFC 854), only
// its answer is left out.
void receive_verb(TelnetCodec& c, bool enable, bool agree, bool& state, bool& asked, uint8_t yes,
                  uint8_t no, uint8_t o) {
  if (enable) {
    if (state) return;  // already in force: an answer to this would start a loop
    // `agree` is not consulted here, since we asked for the option ourselves. Nothing is queued or
    // counted either, because the verb is itself an answer.
    if (asked) {
      asked = false;  // the answer to our request
      state = true;
      return;
    }
    // Asked before `state` changes, so an ignored request leaves the option as it was.
    if (!may_answer(c, o)) return;
    // A refused option stays off, so a repeated request for it does not stop at the check above
    // and costs another answer each time. After eight, may_answer only counts it as ignored.
    state = agree;
    queue(c, agree ? yes : no, o);
    return;
  }
  if (asked) {
    asked = false;  // our request refused
    state = false;
    return;
  }
  if (!state) return;  // already off
  state = false;
  if (may_answer(c, o)) queue(c, no, o);
}

void negotiate(TelnetCodec& c, uint8_t verb, uint8_t o) {
  switch (verb) {
    // WILL and WONT speak of what the peer does, so they work on `him` and are answered with DO or
    // DONT. DO and DONT below speak of us and are answered with WILL or WONT. Both directions of
    // an option draw on the same answer count.
    case kWill:
    case kWont:
      receive_verb(c, verb == kWill, agree_him(c.role, o), c.him[o], c.him_asked[o], kDo, kDont, o);
      return;
    case kDo:
    case kDont:
      receive_verb(c, verb == kDo, agree_us(c.role, o), c.us[o], c.us_asked[o], kWill, kWont, o);
      return;
    default: return;
  }
}

// Keeps a finished sub-negotiation when its option is in force either way;
// true when that filled the last slot.
bool finish_sub(TelnetCodec& c) {
  ++c.commands_received;
  if (!c.us[c.sub.option] && !c.him[c.sub.option]) {
    ++c.subs_unagreed;
    return false;
  }
  SR_CHECK(c.sub_count < kTelnetSubSlots);
  c.subs[c.sub_count++] = c.sub;
  return c.sub_count == kTelnetSubSlots;
}

// Adds one byte to the sub-negotiation being read, with a doubled IAC already reduced to one.
// After 64 bytes the rest is discarded and only `cut` tells of it, while the parser goes on
// looking for the end.
void sub_byte(TelnetCodec& c, uint8_t b) {
  if (c.sub.length < sizeof c.sub.bytes) {
    c.sub.bytes[c.sub.length++] = b;
  } else {
    c.sub.cut = true;
  }
}

}  // namespace

void telnet_start(TelnetCodec& codec, TelnetRole role) {
  // Clears everything, including unsent bytes in `out` and kept sub-negotiations, so commands may
  // be queued only after this call.
  codec = TelnetCodec{};
  codec.role = role;
  for (const uint8_t o : {kBinary, kSga}) {
    // Marking the request as waiting is what lets receive_verb take the peer's reply as an answer;
    // without it the reply would look like a new request and be answered again.
    codec.us_asked[o] = true;
    queue(codec, kWill, o);
    codec.him_asked[o] = true;
    queue(codec, kDo, o);
  }
  if (role == TelnetRole::client_rfc2217) {
    codec.us_asked[kComPort] = true;
    queue(codec, kWill, kComPort);
  }
}

std::size_t telnet_decode(TelnetCodec& c, const uint8_t* in, std::size_t n, uint8_t* data,
                          std::size_t& used) {
  std::size_t stored = 0;
  used = n;
  if (c.sub_count == kTelnetSubSlots) {
    used = 0;  // the owner has not taken what is kept: nothing more fits
    return 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t b = in[i];
    switch (c.state) {
      case kData:
        if (b == kIac) {
          c.state = kCommand;
          break;
        }
        if (b == 0 && c.after_cr && !c.him[kBinary]) {
          c.after_cr = false;  // CR NUL is a bare CR
          break;
        }
        c.after_cr = b == '\r';
        data[stored++] = b;
        break;
      case kCommand:
        if (b == kIac) {
          c.after_cr = false;
          data[stored++] = b;
          c.state = kData;
        } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
          c.verb = b;
          c.state = kOption;
        } else if (b == kSb) {
          c.state = kSubOption;
        } else {
          c.state = kData;  // NOP, GA, AYT and the like: nothing to do on a modem line
        }
        break;
      case kOption:
        ++c.commands_received;
        negotiate(c, c.verb, b);
        c.state = kData;
        break;
      case kSubOption:
        c.sub = TelnetSub{};
        c.sub.option = b;
        c.state = kSubData;
        break;
      case kSubData:
        if (b == kIac) {
          c.state = kSubIac;
        } else {
          sub_byte(c, b);
        }
        break;
      case kSubIac:
        if (b == kIac) {
          sub_byte(c, b);
          c.state = kSubData;
        } else {
          // IAC SE ends it; any other command inside is a broken peer: end it
          // too, and read this byte again as a command.
          const bool full = finish_sub(c);
          c.state = b == kSe ? kData : kCommand;
          const std::size_t next = c.state == kCommand ? i : i + 1;
          if (full) {
            used = next;
            return stored;
          }
          if (c.state == kCommand) --i;
        }
        break;
      default:
        SR_CHECK(false);
        c.state = kData;
        break;
    }
  }
  return stored;
}

std::size_t telnet_encode(const TelnetCodec& c, const uint8_t* data, std::size_t n, uint8_t* out,
                          std::size_t room, std::size_t& taken) {
  const bool binary = c.us[kBinary];
  std::size_t used = 0;
  taken = 0;
  for (; taken < n; ++taken) {
    const uint8_t b = data[taken];
    // A CR at the end of the input counts as bare, because the byte after it cannot be seen here.
    // CR and IAC are different bytes, so no byte needs more than two places.
    const bool nul = b == '\r' && !binary && !(taken + 1 < n && data[taken + 1] == '\n');
    const std::size_t need = b == kIac || nul ? 2 : 1;
    // Checked before anything is stored, so a pair is never split. With room 2 and input 0x41
    // 0xFF, the first byte is stored, the second would need places 2 and 3, and the call ends with
    // taken = 1.
    if (used + need > room) break;
    out[used++] = b;
    if (b == kIac) out[used++] = kIac;
    if (nul) out[used++] = 0;
  }
  return used;
}

bool comport_command(TelnetCodec& c, uint8_t command, const uint8_t* value, std::size_t length) {
  // Six bytes of frame: IAC, SB, option, command, IAC, SE. Each 255 in the value adds one more.
  // The whole size is known before the first write, so a command that does not fit leaves `out`
  // untouched.
  std::size_t need = 6 + length;
  for (std::size_t i = 0; i < length; ++i) need += value[i] == kIac ? 1 : 0;
  if (c.out_length + need > sizeof c.out) return false;
  uint8_t* p = c.out + c.out_length;
  *p++ = kIac;
  *p++ = kSb;
  *p++ = kComPort;
  *p++ = command;
  for (std::size_t i = 0; i < length; ++i) {
    *p++ = value[i];
    if (value[i] == kIac) *p++ = kIac;
  }
  *p++ = kIac;
  *p++ = kSe;
  c.out_length = static_cast<std::size_t>(p - c.out);
  return true;
}

bool comport_set_baud(TelnetCodec& c, uint32_t baud) {
  // High byte first: 115200 is 0x0001C200 and goes out as 00 01 C2 00. A byte of 255, as in 65280
  // (00 00 FF 00), is doubled by comport_command.
  const uint8_t v[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                        static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
  return comport_command(c, comport::kSetBaudrate, v, sizeof v);
}

void telnet_consume_out(TelnetCodec& c, std::size_t count) {
  SR_CHECK(count <= c.out_length);
  // The ranges may overlap, which memmove allows and memcpy does not.
  std::memmove(c.out, c.out + count, c.out_length - count);
  c.out_length -= count;
}

std::size_t telnet_take_subs(TelnetCodec& c, TelnetSub* to, std::size_t room) {
  const std::size_t n = c.sub_count < room ? c.sub_count : room;
  for (std::size_t i = 0; i < n; ++i) to[i] = c.subs[i];
  // Moves what did not fit to the front, oldest first: with 5 kept and room for 2, slots 2 to 4
  // become 0 to 2. Any slot freed lets telnet_decode go on.
  for (std::size_t i = n; i < c.sub_count; ++i) c.subs[i - n] = c.subs[i];
  c.sub_count -= n;
  return n;
}

// --- COM-PORT-OPTION client ------------------------------------------------

namespace {

// Counts a request whose answer is awaited.
void ask(ComPortClient& port, uint8_t command) {
  // Stops at 255 rather than wrapping to 0, which would make comport_answer treat the awaited
  // replies as unasked.
  if (port.pending[command] < 255) ++port.pending[command];
}

void control(ComPortClient& port, TelnetCodec& c, uint8_t value) {
  // Counted only when the command was really queued; otherwise an answer would be expected to
  // something never sent.
  if (comport_command(c, comport::kSetControl, &value, 1)) ask(port, comport::kSetControl);
}

const char* const kParityNames[] = {"?", "none", "odd", "even", "mark", "space"};

// `v` may come straight from the server, so it is checked before it indexes the table.
const char* parity_name(uint8_t v) { return v < 6 ? kParityNames[v] : "?"; }

// An answer, kept for a person (a speed's first value byte is kept only as
// answered: the speed itself is port.baud or the refusal's note).
void remember(ComPortClient& port, uint8_t bit, uint8_t value) {
  port.answered = static_cast<uint16_t>(port.answered | (1U << bit));
  port.answer[bit] = value;
}

// A refusal: shown the first time, only traced after that.
ComPortAnswer note_once(ComPortClient& port, uint8_t command, char* note, std::size_t room,
                        const char* text) {
  // `command` is a bit number below 16, not always a command code: SET-CONTROL covers three
  // settings, so DTR and RTS use 13 and 14 and flow control keeps the code's own bit. A refusal of
  // one then does not hide the others.
  const uint16_t bit = static_cast<uint16_t>(1U << command);
  std::snprintf(note, room, "%s", text);
  if ((port.noted & bit) != 0) return ComPortAnswer::taken;
  port.noted |= bit;
  return ComPortAnswer::refused;
}

}  // namespace

void comport_open(ComPortClient& port, TelnetCodec& codec, uint32_t baud, int16_t parity,
                  int16_t stop_bits, int16_t data_bits, bool dtr, bool rts) {
  port = ComPortClient{};
  port.baud = baud;
  port.datasize = static_cast<uint8_t>(data_bits);
  // The port's settings count parity from 0 for none, the protocol from 1. The record keeps the
  // protocol's value, so comport_answer can compare it directly.
  port.parity = static_cast<uint8_t>(parity + 1);
  port.stopsize = static_cast<uint8_t>(stop_bits);
  if (comport_set_baud(codec, baud)) ask(port, comport::kSetBaudrate);
  if (comport_command(codec, comport::kSetDatasize, &port.datasize, 1))
    ask(port, comport::kSetDatasize);
  if (comport_command(codec, comport::kSetParity, &port.parity, 1)) ask(port, comport::kSetParity);
  if (comport_command(codec, comport::kSetStopsize, &port.stopsize, 1))
    ask(port, comport::kSetStopsize);
  comport_set_dtr(port, codec, dtr);
  comport_set_rts(port, codec, rts);
  const uint8_t mask = comport::kDcd | comport::kCts | comport::kDcdChanged | comport::kCtsChanged;
  if (comport_command(codec, comport::kSetModemstateMask, &mask, 1))
    ask(port, comport::kSetModemstateMask);
}

void comport_set_dtr(ComPortClient& port, TelnetCodec& codec, bool on) {
  // Recorded so that the server's answer can be compared with the level wanted.
  port.dtr = on;
  control(port, codec, on ? comport::kDtrOn : comport::kDtrOff);
}

void comport_set_rts(ComPortClient& port, TelnetCodec& codec, bool on) {
  port.rts = on;
  control(port, codec, on ? comport::kRtsOn : comport::kRtsOff);
}

void comport_set_flow(ComPortClient& port, TelnetCodec& codec, bool rts_cts) {
  port.flow = rts_cts ? comport::kFlowHardware : comport::kFlowNone;
  // Two commands go out, one for each direction, and both count under SET-CONTROL. `port.flow`
  // holds only the first value; an answer carrying the second (14 or 16) matches none of
  // comport_answer's comparisons and is simply taken.
  control(port, codec, port.flow);
  control(port, codec, rts_cts ? comport::kInFlowHardware : comport::kInFlowNone);
}

void comport_purge(TelnetCodec& codec, uint8_t which) {
  comport_command(codec, comport::kPurgeData, &which, 1);
}

ComPortAnswer comport_answer(ComPortClient& port, const TelnetSub& sub, char* note,
                             std::size_t room) {
  SR_CHECK(room > 0);
  note[0] = 0;
  if (sub.option != kComPort || sub.length < 1) {
    std::snprintf(note, room, "a sub-negotiation for option %u ignored", sub.option);
    return ComPortAnswer::dropped;
  }
  const uint8_t code = sub.bytes[0];
  const uint8_t* v = sub.bytes + 1;
  const std::size_t n = sub.length - 1u;
  if (code == comport::kServerOffset + comport::kNotifyModemstate && n >= 1) {
    port.modem_state = v[0];
    port.modem_state_seen = true;
    port.dcd = (v[0] & comport::kDcd) != 0;
    port.dcd_seen = port.dcd_seen || port.dcd;
    port.cts = (v[0] & comport::kCts) != 0;
    port.cts_seen = port.cts_seen || port.cts;
    return ComPortAnswer::taken;
  }
  // Line states are not asked for; purges are asked without a record.
  if (code == comport::kServerOffset + comport::kNotifyLinestate) return ComPortAnswer::taken;
  if (code == comport::kServerOffset + comport::kPurgeData) {
    remember(port, comport::kPurgeData, n >= 1 ? v[0] : 0);
    return ComPortAnswer::taken;
  }
  const uint8_t asked = static_cast<uint8_t>(code - comport::kServerOffset);
  if (code < comport::kServerOffset || asked >= sizeof port.pending || port.pending[asked] == 0) {
    std::snprintf(note, room, "a COM-PORT answer (%u) to nothing asked ignored", code);
    return ComPortAnswer::dropped;
  }
  --port.pending[asked];
  if (n >= 1) {
    const uint8_t c = v[0];
    const bool dtr = c == comport::kDtrOn || c == comport::kDtrOff;
    const bool rts = c == comport::kRtsOn || c == comport::kRtsOff;
    const bool control = asked == comport::kSetControl;
    remember(port, control && dtr ? kAnsweredDtr : control && rts ? kAnsweredRts : asked, c);
  }
  char text[120];
  if (asked == comport::kSetBaudrate) {
    if (n < 4) return ComPortAnswer::taken;
    const uint32_t got =
        (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
    port.speed_answered = true;
    if (got == port.baud) return ComPortAnswer::taken;
    port.speed_refused = true;
    std::snprintf(text, sizeof text, "the server refused the speed %lu (it runs at %lu)",
                  static_cast<unsigned long>(port.baud), static_cast<unsigned long>(got));
    return note_once(port, comport::kSetBaudrate, note, room, text);
  }
  if (n < 1) return ComPortAnswer::taken;
  switch (asked) {
    case comport::kSetDatasize:
      if (v[0] == port.datasize) return ComPortAnswer::taken;
      std::snprintf(text, sizeof text, "the server kept %u data bits instead of %u", v[0],
                    port.datasize);
      return note_once(port, comport::kSetDatasize, note, room, text);
    case comport::kSetParity:
      if (v[0] == port.parity) return ComPortAnswer::taken;
      std::snprintf(text, sizeof text, "the server kept the parity %s instead of %s",
                    parity_name(v[0]), parity_name(port.parity));
      return note_once(port, comport::kSetParity, note, room, text);
    case comport::kSetStopsize:
      if (v[0] == port.stopsize) return ComPortAnswer::taken;
      std::snprintf(text, sizeof text, "the server kept %s stop bits instead of %u",
                    v[0] == 3   ? "1.5"
                    : v[0] == 2 ? "2"
                                : "1",
                    port.stopsize);
      return note_once(port, comport::kSetStopsize, note, room, text);
    case comport::kSetControl:
      // The answer is the state in force; a server without modem lines may
      // not answer DTR and RTS at all, which is no refusal.
      if ((v[0] == comport::kDtrOn || v[0] == comport::kDtrOff) &&
          (v[0] == comport::kDtrOn) != port.dtr) {
        std::snprintf(text, sizeof text, "the server kept DTR %s", port.dtr ? "off" : "on");
        return note_once(port, 13, note, room, text);
      }
      if ((v[0] == comport::kRtsOn || v[0] == comport::kRtsOff) &&
          (v[0] == comport::kRtsOn) != port.rts) {
        std::snprintf(text, sizeof text, "the server kept RTS %s", port.rts ? "off" : "on");
        return note_once(port, 14, note, room, text);
      }
      if (v[0] >= comport::kFlowNone && v[0] <= comport::kFlowHardware && v[0] != port.flow) {
        std::snprintf(text, sizeof text, "the server refused %s flow control",
                      port.flow == comport::kFlowHardware ? "RTS/CTS" : "no");
        return note_once(port, comport::kSetControl, note, room, text);
      }
      return ComPortAnswer::taken;
    default: return ComPortAnswer::taken;
  }
}

bool comport_carrier(const ComPortClient& port) { return !port.dcd_seen || port.dcd; }

// As with carrier, a server that has never reported CTS up is taken to have no such line, so a
// sender is not held back forever.
bool comport_cts(const ComPortClient& port) { return !port.cts_seen || port.cts; }
