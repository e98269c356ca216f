#include "kits/serial/telnet_codec.h"

#include "kits/support/check.h"

#include <initializer_list>
#include <cstdio>
#include <cstring>

using namespace telnet;

namespace {

enum : uint8_t { kData, kCommand, kOption, kSubOption, kSubData, kSubIac };

// The options each end agrees to, when the peer asks or offers.
bool agree_us(TelnetRole role, uint8_t option) {
  if (option == kBinary || option == kSga) return true;
  return option == kComPort && role == TelnetRole::client_rfc2217;
}

bool agree_him(TelnetRole role, uint8_t option) {
  if (option == kBinary || option == kSga) return true;
  // A server that echoes is what a modem line does anyway: we never echo.
  return option == kEcho && role != TelnetRole::server;
}

void queue(TelnetCodec& c, uint8_t verb, uint8_t option) {
  if (c.out_length + 3 > sizeof c.out) return;  // a flood of requests: the answers that fit
  c.out[c.out_length++] = kIac;
  c.out[c.out_length++] = verb;
  c.out[c.out_length++] = option;
}

void negotiate(TelnetCodec& c, uint8_t verb, uint8_t o) {
  switch (verb) {
    case kWill:
      if (c.him[o]) return;
      if (c.him_asked[o]) {
        c.him_asked[o] = false;
        c.him[o] = true;
      } else if (agree_him(c.role, o)) {
        c.him[o] = true;
        queue(c, kDo, o);
      } else {
        queue(c, kDont, o);
      }
      return;
    case kWont:
      if (c.him_asked[o]) {
        c.him_asked[o] = false;
        c.him[o] = false;
      } else if (c.him[o]) {
        c.him[o] = false;
        queue(c, kDont, o);
      }
      return;
    case kDo:
      if (c.us[o]) return;
      if (c.us_asked[o]) {
        c.us_asked[o] = false;
        c.us[o] = true;
      } else if (agree_us(c.role, o)) {
        c.us[o] = true;
        queue(c, kWill, o);
      } else {
        queue(c, kWont, o);
      }
      return;
    case kDont:
      if (c.us_asked[o]) {
        c.us_asked[o] = false;
        c.us[o] = false;
      } else if (c.us[o]) {
        c.us[o] = false;
        queue(c, kWont, o);
      }
      return;
    default:
      return;
  }
}

void finish_sub(TelnetCodec& c) {
  if (c.sub_count < sizeof c.subs / sizeof c.subs[0]) {
    c.subs[c.sub_count++] = c.sub;
  } else {
    ++c.subs_dropped;
  }
}

void sub_byte(TelnetCodec& c, uint8_t b) {
  if (c.sub.length < sizeof c.sub.bytes) {
    c.sub.bytes[c.sub.length++] = b;
  } else {
    c.sub.cut = true;
  }
}

}  // namespace

void telnet_start(TelnetCodec& codec, TelnetRole role) {
  codec = TelnetCodec{};
  codec.role = role;
  for (const uint8_t o : {kBinary, kSga}) {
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

std::size_t telnet_decode(TelnetCodec& c, const uint8_t* in, std::size_t n, uint8_t* data) {
  std::size_t stored = 0;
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
          // IAC SE ends it; any other command inside is a broken peer: end it too.
          finish_sub(c);
          c.state = b == kSe ? kData : kCommand;
          if (c.state == kCommand) --i;  // read this byte again as a command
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

std::size_t telnet_encode(const TelnetCodec& c, const uint8_t* data, std::size_t n, uint8_t* out, std::size_t room,
                          std::size_t& taken) {
  const bool binary = c.us[kBinary];
  std::size_t used = 0;
  taken = 0;
  for (; taken < n; ++taken) {
    const uint8_t b = data[taken];
    const bool nul = b == '\r' && !binary && !(taken + 1 < n && data[taken + 1] == '\n');
    const std::size_t need = b == kIac || nul ? 2 : 1;
    if (used + need > room) break;
    out[used++] = b;
    if (b == kIac) out[used++] = kIac;
    if (nul) out[used++] = 0;
  }
  return used;
}

bool comport_command(TelnetCodec& c, uint8_t command, const uint8_t* value, std::size_t length) {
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
  const uint8_t v[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                        static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
  return comport_command(c, comport::kSetBaudrate, v, sizeof v);
}

void telnet_consume_out(TelnetCodec& c, std::size_t count) {
  SR_CHECK(count <= c.out_length);
  std::memmove(c.out, c.out + count, c.out_length - count);
  c.out_length -= count;
}

std::size_t telnet_take_subs(TelnetCodec& c, TelnetSub* to, std::size_t room) {
  const std::size_t n = c.sub_count < room ? c.sub_count : room;
  for (std::size_t i = 0; i < n; ++i) to[i] = c.subs[i];
  for (std::size_t i = n; i < c.sub_count; ++i) c.subs[i - n] = c.subs[i];
  c.sub_count -= n;
  return n;
}

// --- COM-PORT-OPTION client ------------------------------------------------

namespace {

void control(TelnetCodec& c, uint8_t value) { comport_command(c, comport::kSetControl, &value, 1); }

const char* const kParityNames[] = {"?", "none", "odd", "even", "mark", "space"};

const char* parity_name(uint8_t v) { return v < 6 ? kParityNames[v] : "?"; }

bool note_once(ComPortClient& port, uint8_t command, char* note, std::size_t room, const char* text) {
  const uint16_t bit = static_cast<uint16_t>(1U << command);
  if ((port.noted & bit) != 0) return false;
  port.noted |= bit;
  std::snprintf(note, room, "%s", text);
  return true;
}

}  // namespace

void comport_open(ComPortClient& port, TelnetCodec& codec, uint32_t baud, int16_t parity, int16_t stop_bits,
                  int16_t data_bits, bool dtr, bool rts) {
  port = ComPortClient{};
  port.baud = baud;
  port.datasize = static_cast<uint8_t>(data_bits);
  port.parity = static_cast<uint8_t>(parity + 1);
  port.stopsize = static_cast<uint8_t>(stop_bits);
  comport_set_baud(codec, baud);
  comport_command(codec, comport::kSetDatasize, &port.datasize, 1);
  comport_command(codec, comport::kSetParity, &port.parity, 1);
  comport_command(codec, comport::kSetStopsize, &port.stopsize, 1);
  comport_set_dtr(port, codec, dtr);
  comport_set_rts(port, codec, rts);
  const uint8_t mask = comport::kDcd | comport::kCts | comport::kDcdChanged | comport::kCtsChanged;
  comport_command(codec, comport::kSetModemstateMask, &mask, 1);
}

void comport_set_dtr(ComPortClient& port, TelnetCodec& codec, bool on) {
  port.dtr = on;
  control(codec, on ? comport::kDtrOn : comport::kDtrOff);
}

void comport_set_rts(ComPortClient& port, TelnetCodec& codec, bool on) {
  port.rts = on;
  control(codec, on ? comport::kRtsOn : comport::kRtsOff);
}

void comport_set_flow(ComPortClient& port, TelnetCodec& codec, bool rts_cts) {
  port.flow = rts_cts ? comport::kFlowHardware : comport::kFlowNone;
  control(codec, port.flow);
  control(codec, rts_cts ? comport::kInFlowHardware : comport::kInFlowNone);
}

void comport_purge(TelnetCodec& codec, uint8_t which) { comport_command(codec, comport::kPurgeData, &which, 1); }

bool comport_answer(ComPortClient& port, const TelnetSub& sub, char* note, std::size_t room) {
  if (sub.option != kComPort || sub.length < 1) return false;
  const uint8_t code = sub.bytes[0];
  const uint8_t* v = sub.bytes + 1;
  const std::size_t n = sub.length - 1u;
  char text[120];
  if (code == comport::kServerOffset + comport::kNotifyModemstate && n >= 1) {
    port.modem_state = v[0];
    port.dcd = (v[0] & comport::kDcd) != 0;
    port.dcd_seen = port.dcd_seen || port.dcd;
    port.cts = (v[0] & comport::kCts) != 0;
    port.cts_seen = port.cts_seen || port.cts;
    return false;
  }
  if (code == comport::kServerOffset + comport::kSetBaudrate && n >= 4) {
    const uint32_t got = (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
    port.speed_answered = true;
    if (got == port.baud) return false;
    port.speed_refused = true;
    std::snprintf(text, sizeof text, "the server refused the speed %lu (it runs at %lu)",
                  static_cast<unsigned long>(port.baud), static_cast<unsigned long>(got));
    return note_once(port, comport::kSetBaudrate, note, room, text);
  }
  if (n < 1) return false;
  switch (code - comport::kServerOffset) {
    case comport::kSetDatasize:
      if (v[0] == port.datasize) return false;
      std::snprintf(text, sizeof text, "the server kept %u data bits instead of %u", v[0], port.datasize);
      return note_once(port, comport::kSetDatasize, note, room, text);
    case comport::kSetParity:
      if (v[0] == port.parity) return false;
      std::snprintf(text, sizeof text, "the server kept the parity %s instead of %s", parity_name(v[0]),
                    parity_name(port.parity));
      return note_once(port, comport::kSetParity, note, room, text);
    case comport::kSetStopsize:
      if (v[0] == port.stopsize) return false;
      std::snprintf(text, sizeof text, "the server kept %s stop bits instead of %u", v[0] == 3 ? "1.5" : v[0] == 2 ? "2" : "1",
                    port.stopsize);
      return note_once(port, comport::kSetStopsize, note, room, text);
    case comport::kSetControl:
      // The answer is the state in force; a server without modem lines may
      // not answer DTR and RTS at all, which is no refusal.
      if ((v[0] == comport::kDtrOn || v[0] == comport::kDtrOff) && (v[0] == comport::kDtrOn) != port.dtr) {
        std::snprintf(text, sizeof text, "the server kept DTR %s", port.dtr ? "off" : "on");
        return note_once(port, 13, note, room, text);
      }
      if ((v[0] == comport::kRtsOn || v[0] == comport::kRtsOff) && (v[0] == comport::kRtsOn) != port.rts) {
        std::snprintf(text, sizeof text, "the server kept RTS %s", port.rts ? "off" : "on");
        return note_once(port, 14, note, room, text);
      }
      if (v[0] >= comport::kFlowNone && v[0] <= comport::kFlowHardware && v[0] != port.flow) {
        std::snprintf(text, sizeof text, "the server refused %s flow control",
                      port.flow == comport::kFlowHardware ? "RTS/CTS" : "no");
        return note_once(port, comport::kSetControl, note, room, text);
      }
      return false;
    default:
      return false;
  }
}

bool comport_carrier(const ComPortClient& port) { return !port.dcd_seen || port.dcd; }

bool comport_cts(const ComPortClient& port) { return !port.cts_seen || port.cts; }
