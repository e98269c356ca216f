// SPDX-License-Identifier: MIT
// The telnet byte codec (RFC 854, 855, 856, 858) and the client half of the
// COM port control option (RFC 2217): plain operations on a record, no
// sockets, so both ends of a network line (the serial kit's network
// back-end and hostsim's listener) share it and tests can feed it bytes.
//
// Negotiation follows RFC 1143 (without its queues, which only a side that
// changes its mind needs): a request for the state an option is already in
// is not answered, a request that answers our own is taken as the answer,
// and each option is answered at most kTelnetAnswersPerOption times, so a
// peer that contradicts every answer gets silence instead of a loop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telnet {
constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;
constexpr uint8_t kBinary = 0;
constexpr uint8_t kEcho = 1;
constexpr uint8_t kSga = 3;
constexpr uint8_t kComPort = 44;
}  // namespace telnet

// COM-PORT-OPTION command codes (client to server; the server answers with
// the code plus 100).
namespace comport {
constexpr uint8_t kSetBaudrate = 1;
constexpr uint8_t kSetDatasize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopsize = 4;
constexpr uint8_t kSetControl = 5;
constexpr uint8_t kNotifyLinestate = 6;
constexpr uint8_t kNotifyModemstate = 7;
constexpr uint8_t kSetModemstateMask = 11;
constexpr uint8_t kPurgeData = 12;
constexpr uint8_t kServerOffset = 100;
// SET-CONTROL values.
constexpr uint8_t kFlowNone = 1;
constexpr uint8_t kFlowXonXoff = 2;
constexpr uint8_t kFlowHardware = 3;
constexpr uint8_t kDtrOn = 8;
constexpr uint8_t kDtrOff = 9;
constexpr uint8_t kRtsOn = 11;
constexpr uint8_t kRtsOff = 12;
constexpr uint8_t kInFlowNone = 14;
constexpr uint8_t kInFlowHardware = 16;
// Modem state bits.
constexpr uint8_t kDcd = 0x80;
constexpr uint8_t kCts = 0x10;
constexpr uint8_t kDcdChanged = 0x08;
constexpr uint8_t kCtsChanged = 0x01;
}  // namespace comport

enum class TelnetRole : uint8_t {
  client_telnet,   // telnet://: BINARY and SGA both ways
  client_rfc2217,  // rfc2217://: as telnet, and we offer COM-PORT-OPTION
  server,          // hostsim --listen: BINARY and SGA both ways, COM-PORT refused
};

// Answers sent for one option, both directions together, before its
// requests are no longer answered (the option then stays as it is). An
// honest peer needs two or three.
constexpr uint8_t kTelnetAnswersPerOption = 8;

// Sub-negotiations kept between two takes by the owner; decoding pauses
// when they are all in use, so none is ever dropped.
constexpr std::size_t kTelnetSubSlots = 16;

// What a finished sub-negotiation was, for the owner of the codec.
struct TelnetSub {
  uint8_t option = 0;
  uint8_t bytes[64] = {};  // after the option byte, IAC IAC made one
  uint8_t length = 0;
  bool cut = false;  // longer than `bytes`: the rest was dropped
};

struct TelnetCodec {
  TelnetRole role = TelnetRole::client_telnet;
  // Option states: us[o] we do o, him[o] the peer does o; *_asked: we sent
  // the request and wait for its answer.
  bool us[256] = {};
  bool him[256] = {};
  bool us_asked[256] = {};
  bool him_asked[256] = {};
  uint8_t answered[256] = {};  // answers sent per option, up to kTelnetAnswersPerOption
  // Receive parser.
  uint8_t state = 0;
  uint8_t verb = 0;
  bool after_cr = false;  // last data byte was CR (NUL after it is dropped outside BINARY)
  TelnetSub sub;
  // Protocol bytes to send, ahead of any data.
  uint8_t out[512] = {};
  std::size_t out_length = 0;
  // Sub-negotiations received since the owner last took them, for options
  // in force either way; one for an option not agreed is dropped and counted.
  TelnetSub subs[kTelnetSubSlots];
  std::size_t sub_count = 0;
  uint32_t subs_unagreed = 0;
  // Requests left unanswered because their option had used its answers.
  uint32_t requests_ignored = 0;
  // Commands received (requests, answers and sub-negotiations): none at all
  // from a far end means it speaks no telnet.
  uint32_t commands_received = 0;
};

// Resets `codec` for `role` and queues the opening requests: WILL and DO
// BINARY and SGA, and WILL COM-PORT-OPTION for client_rfc2217.
void telnet_start(TelnetCodec& codec, TelnetRole role);

// Takes up to `n` received bytes: data bytes go to `data` (room for `n`
// always suffices), commands are answered into codec.out, finished
// sub-negotiations are kept in codec.subs. Stops just after the
// sub-negotiation that fills codec.subs: `used` gets the bytes taken, and
// the owner takes the subs and calls again with the rest. Result: data
// bytes stored.
std::size_t telnet_decode(TelnetCodec& codec, const uint8_t* in, std::size_t n, uint8_t* data,
                          std::size_t& used);

// Encodes data for sending: IAC doubled, and CR followed by NUL unless LF
// follows at once while our direction is not BINARY. Stops before a byte
// whose encoding does not fit `room`. `taken` gets the data bytes used.
// Result: bytes stored in `out`.
std::size_t telnet_encode(const TelnetCodec& codec, const uint8_t* data, std::size_t n,
                          uint8_t* out, std::size_t room, std::size_t& taken);

// Queues IAC SB COM-PORT-OPTION `command` value... IAC SE, IAC in the value
// doubled. False when codec.out has no room (nothing queued).
bool comport_command(TelnetCodec& codec, uint8_t command, const uint8_t* value, std::size_t length);

// Queues SET-BAUDRATE with `baud` in network order.
bool comport_set_baud(TelnetCodec& codec, uint32_t baud);

// Removes `count` bytes from the front of codec.out (they were sent).
void telnet_consume_out(TelnetCodec& codec, std::size_t count);

// Takes the sub-negotiations kept so far out of the codec.
std::size_t telnet_take_subs(TelnetCodec& codec, TelnetSub* to, std::size_t room);

// The client's side of COM-PORT-OPTION: what it asked, what the server
// answered, and the modem lines the server reported.
struct ComPortClient {
  uint32_t baud = 0;
  uint8_t datasize = 8;
  uint8_t parity = 1;    // 1 none, 2 odd, 3 even
  uint8_t stopsize = 1;  // 1 one, 2 two
  uint8_t flow = comport::kFlowNone;
  bool speed_answered = false;
  bool speed_refused = false;
  uint16_t noted = 0;  // bit per command code: a refusal already shown
  // Requests sent per command code and not answered yet: only an answer to
  // one of them counts (a server's word on a setting nobody asked about
  // changes nothing).
  uint8_t pending[16] = {};
  // Modem lines: until the server reports DCD up once, it has none to
  // report (a pseudo-terminal behind it) and carrier counts as present.
  bool dcd_seen = false;
  bool dcd = false;
  bool cts_seen = false;
  bool cts = false;
  bool dtr = true;
  bool rts = true;
  uint8_t modem_state = 0;
  bool modem_state_seen = false;  // the server reported its modem state at least once
  // What the server answered, for a person: a bit per command code (DTR and
  // RTS of SET-CONTROL as kAnsweredDtr and kAnsweredRts), and the value of
  // its last answer to each.
  uint16_t answered = 0;
  uint8_t answer[16] = {};
};

// The bits of ComPortClient::answered that stand for SET-CONTROL's DTR and
// RTS (its own bit then stands for the flow control).
constexpr uint8_t kAnsweredDtr = 13;
constexpr uint8_t kAnsweredRts = 14;

// Queues the opening commands: SET-BAUDRATE, SET-DATASIZE, SET-PARITY,
// SET-STOPSIZE from the port's settings (parity 0 none, 1 odd, 2 even),
// SET-CONTROL for DTR and RTS, and SET-MODEMSTATE-MASK for DCD and CTS.
void comport_open(ComPortClient& port, TelnetCodec& codec, uint32_t baud, int16_t parity,
                  int16_t stop_bits, int16_t data_bits, bool dtr, bool rts);

// Queues SET-CONTROL for DTR, RTS or the flow control (hardware both ways,
// or none), or PURGE-DATA (1 receive, 2 transmit, 3 both).
void comport_set_dtr(ComPortClient& port, TelnetCodec& codec, bool on);
void comport_set_rts(ComPortClient& port, TelnetCodec& codec, bool on);
void comport_set_flow(ComPortClient& port, TelnetCodec& codec, bool rts_cts);
void comport_purge(TelnetCodec& codec, uint8_t which);

// What comport_answer made of a sub-negotiation.
enum class ComPortAnswer : uint8_t {
  taken,    // a modem state, or an answer that agrees with the request
  refused,  // the first refusal of its kind: `note` says what, show it once
  dropped,  // not a COM-PORT answer to anything asked: `note` says what, for the trace
};

// Takes one sub-negotiation from the server (the option must be agreed; the
// codec keeps no other). A modem state updates the lines, the last one
// taken wins; an answer that differs from what was asked is a refusal.
// `note` gets at most `room` bytes, no newline.
ComPortAnswer comport_answer(ComPortClient& port, const TelnetSub& sub, char* note,
                             std::size_t room);

// Carrier and CTS as the server reported them.
bool comport_carrier(const ComPortClient& port);
bool comport_cts(const ComPortClient& port);
