// SPDX-License-Identifier: MIT
// The telnet codec and the COM-PORT-OPTION client against an arbitrary peer,
// and two codecs talking to each other with every message split and crossed
// wherever the input says.
//
// Input: a mode byte, then chunks (a control byte, then its bytes).
//   Mode bits 0-1: the role of the codec under attack (client_telnet,
//   client_rfc2217, server; 3 is client_rfc2217 again). Bit 2 clear: the
//   chunks are what a hostile peer sends, each one a read (control & 0x3F
//   bytes; 0x40: the owner sends that many data bytes of its own first;
//   0x80: the owner leaves the sub-negotiations in the codec this time).
//   Bit 2 set: a client (rfc2217 when bit 0 is set) and a server negotiate
//   and then exchange data; each control byte is where the next delivery of
//   one direction is cut (0x80 picks the direction), so requests cross in
//   flight; the chunk's bytes are data for the side delivering.
// Whatever the peer does: no byte is written out of bounds, no loop runs
// without a bound, each option is answered a bounded number of times, and
// no modem state is lost. Between two codecs: the negotiation settles with
// both ends agreeing on every option, and every data byte arrives as sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kits/serial/telnet_codec.h"

namespace {

#define FUZZ_ASSERT(x)      \
  do {                      \
    if (!(x)) std::abort(); \
  } while (0)

struct Input {
  const uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  int next() { return at < size ? data[at++] : -1; }
};

// Decodes `n` bytes as an owner does: subs taken between the pauses (or,
// with `leave`, once at the end, so the codec's pause is met). Result: data.
std::string decode_all(TelnetCodec& c, ComPortClient* port, const uint8_t* in, std::size_t n,
                       bool leave) {
  std::string data;
  uint8_t out[512];
  FUZZ_ASSERT(n <= sizeof out);
  std::size_t at = 0;
  for (int bound = 0; at < n; ++bound) {
    FUZZ_ASSERT(bound <= static_cast<int>(n) + 1);
    std::size_t used = 0;
    const std::size_t stored = telnet_decode(c, in + at, n - at, out, used);
    FUZZ_ASSERT(used <= n - at && stored <= used);
    data.append(reinterpret_cast<char*>(out), stored);
    at += used;
    if (leave && at < n) break;  // the owner comes back later
    TelnetSub subs[kTelnetSubSlots];
    const std::size_t taken = telnet_take_subs(c, subs, kTelnetSubSlots);
    FUZZ_ASSERT(taken <= kTelnetSubSlots && c.sub_count == 0);
    for (std::size_t i = 0; i < taken; ++i) {
      FUZZ_ASSERT(subs[i].length <= sizeof subs[i].bytes);
      if (port == nullptr) continue;
      char note[160];
      const ComPortAnswer a = comport_answer(*port, subs[i], note, sizeof note);
      FUZZ_ASSERT(std::strlen(note) < sizeof note);
      // The last modem state taken is the one in force.
      if (subs[i].option == telnet::kComPort && subs[i].length >= 2 &&
          subs[i].bytes[0] == comport::kServerOffset + comport::kNotifyModemstate) {
        FUZZ_ASSERT(a == ComPortAnswer::taken && port->modem_state == subs[i].bytes[1]);
      }
    }
  }
  return data;
}

void check_codec(const TelnetCodec& c) {
  FUZZ_ASSERT(c.out_length <= sizeof c.out && c.sub_count <= kTelnetSubSlots);
  for (int o = 0; o < 256; ++o) FUZZ_ASSERT(c.answered[o] <= kTelnetAnswersPerOption);
}

void hostile_peer(TelnetRole role, Input& in) {
  TelnetCodec c;
  telnet_start(c, role);
  ComPortClient port;
  bool opened = false;
  for (int control; (control = in.next()) >= 0;) {
    uint8_t chunk[64];
    std::size_t n = 0;
    for (int b; n < static_cast<std::size_t>(control & 0x3F) && (b = in.next()) >= 0;)
      chunk[n++] = static_cast<uint8_t>(b);
    if ((control & 0x40) != 0) {
      uint8_t wire[2 * sizeof chunk];
      std::size_t taken = 0;
      const std::size_t w = telnet_encode(c, chunk, n, wire, sizeof wire, taken);
      FUZZ_ASSERT(taken == n && w <= 2 * n);
    }
    const bool leave = (control & 0x80) != 0;
    decode_all(c, role == TelnetRole::client_rfc2217 ? &port : nullptr, chunk, n, leave);
    if (role == TelnetRole::client_rfc2217 && !opened && c.us[telnet::kComPort]) {
      comport_open(port, c, 2400, 0, 1, 8, true, true);
      opened = true;
    }
    check_codec(c);
    telnet_consume_out(c, c.out_length);
  }
}

// One direction of a connection: what is in flight, cut where the input says.
struct Wire {
  std::string bytes;
};

void send_protocol(TelnetCodec& from, Wire& w) {
  w.bytes.append(reinterpret_cast<const char*>(from.out), from.out_length);
  telnet_consume_out(from, from.out_length);
}

// Delivers up to `cut` bytes of `w` to `to`; the data goes to `got`.
void deliver(Wire& w, std::size_t cut, TelnetCodec& to, ComPortClient* port, std::string& got) {
  const std::size_t n = std::min({cut, w.bytes.size(), std::size_t{512}});
  got += decode_all(to, port, reinterpret_cast<const uint8_t*>(w.bytes.data()), n, false);
  w.bytes.erase(0, n);
}

void two_codecs(bool rfc2217, Input& in) {
  TelnetCodec client, server;
  ComPortClient port;
  telnet_start(client, rfc2217 ? TelnetRole::client_rfc2217 : TelnetRole::client_telnet);
  telnet_start(server, TelnetRole::server);
  Wire up, down;  // client to server, server to client
  std::string got_up, got_down, sent_up, sent_down;
  send_protocol(client, up);
  send_protocol(server, down);
  // Negotiation, cut and crossed as the input says, then settled.
  bool negotiating = true;
  for (int round = 0; round < 4096; ++round) {
    const int control = in.next();
    const std::size_t cut = control < 0 ? 512 : 1 + (control & 0x7F) % 16;
    const bool to_server = control < 0 ? (round & 1) == 0 : (control & 0x80) != 0;
    if (to_server) {
      deliver(up, cut, server, nullptr, got_up);
    } else {
      deliver(down, cut, client, &port, got_down);
    }
    send_protocol(client, up);
    send_protocol(server, down);
    check_codec(client);
    check_codec(server);
    if (control < 0 && up.bytes.empty() && down.bytes.empty()) {
      negotiating = false;
      break;
    }
  }
  FUZZ_ASSERT(!negotiating);
  FUZZ_ASSERT(got_up.empty() && got_down.empty());
  for (int o = 0; o < 256; ++o) {
    FUZZ_ASSERT(client.us[o] == server.him[o] && client.him[o] == server.us[o]);
    FUZZ_ASSERT(!client.us_asked[o] && !client.him_asked[o] && !server.us_asked[o] &&
                !server.him_asked[o]);
  }
  FUZZ_ASSERT(client.us[telnet::kBinary] && client.him[telnet::kBinary]);
  FUZZ_ASSERT(!client.us[telnet::kComPort]);  // the server refuses it
  // Data both ways, every delivery cut where the input says.
  in.at = 1;
  for (int control; (control = in.next()) >= 0;) {
    const bool from_client = (control & 0x80) != 0;
    TelnetCodec& sender = from_client ? client : server;
    Wire& w = from_client ? up : down;
    std::string& sent = from_client ? sent_up : sent_down;
    uint8_t chunk[16];
    std::size_t n = 0;
    for (int b; n < static_cast<std::size_t>(control & 0x0F) && (b = in.next()) >= 0;)
      chunk[n++] = static_cast<uint8_t>(b);
    uint8_t wire[2 * sizeof chunk];
    std::size_t taken = 0;
    const std::size_t length = telnet_encode(sender, chunk, n, wire, sizeof wire, taken);
    FUZZ_ASSERT(taken == n);
    sent.append(reinterpret_cast<char*>(chunk), n);
    w.bytes.append(reinterpret_cast<char*>(wire), length);
    const std::size_t cut = 1 + ((control >> 4) & 0x07);
    deliver(up, cut, server, nullptr, got_up);
    deliver(down, cut, client, &port, got_down);
  }
  for (int i = 0; i < 4096 && !(up.bytes.empty() && down.bytes.empty()); ++i) {
    deliver(up, 512, server, nullptr, got_up);
    deliver(down, 512, client, &port, got_down);
  }
  FUZZ_ASSERT(got_up == sent_up && got_down == sent_down);
  FUZZ_ASSERT(client.out_length == 0 && server.out_length == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Input in{data, size, 1};
  const int mode = data[0];
  if ((mode & 4) != 0) {
    two_codecs((mode & 1) != 0, in);
    return 0;
  }
  const TelnetRole roles[] = {TelnetRole::client_telnet, TelnetRole::client_rfc2217,
                              TelnetRole::server, TelnetRole::client_rfc2217};
  hostile_peer(roles[mode & 3], in);
  return 0;
}
