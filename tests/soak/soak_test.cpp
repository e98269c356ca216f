// SPDX-License-Identifier: MIT
// Fault-injection soak: seeded sessions drawn from the command language
// against a far end that plays a rough version of the service, with carrier
// drops, noise, CTS, XOFF and transmitter holds (short ones, and ones of 10
// to 90 seconds, also in the middle of a file transfer), stray bytes where a
// transfer starts, a capture write that fails, missing and unreadable files,
// the abort key and stop requests (as SIGINT, SIGTERM or SIGHUP) at random
// moments, text uploads among them. The tick counter starts anywhere, and
// for some sessions wraps past 2^32 in mid-session. Some sessions run over a network
// line: every byte each way passes the telnet codec of both ends, with
// telnet commands and modem-state floods amid the data and inside transfer
// frames, each read cut at every byte or at random places, a carrier drop
// behind a modem-state flood and a connection that closes in the middle of
// a transfer. After every session the invariants below must hold. (Saved port settings that are
// cooked belong to the Linux kit's device and are tested on a pseudo-terminal; the simulated line
// has none.) A failing seed is printed and replays exactly:
//   SOAK_SEED=<seed> ctest -R Soak
// SOAK_FIRST=<seed> SOAK_COUNT=<n> runs the n seeds from that one (seeds are
// 64-bit);
// SOAK_TRACE=1 with a replay prints the blocks sent and the far end's
// answers; SOAK_TRACE_SENT=1 also every control byte the program sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kits/console/console_kit.h"
#include "kits/serial/telnet_codec.h"
#include "kits/sim/sim_kit.h"
#include "kits/support/check.h"
#include "sessionrun/session/session_state.h"
#include "tests/soak/storage_faults.h"
#include "tests/support/crc16.h"
#include "tests/support/mt32.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::crc16;
using testsupport::read_file;
using testsupport::write_file;

constexpr uint32_t kUserGivesUp = 300'000;  // ticks: the user ends a session still talking
constexpr uint32_t kTickBound = 1'200'000;  // past this the session hangs
constexpr uint32_t kStopBound = 2'000;      // ticks from a stop request to the end

// The tick the session's clock starts at. The far end and every drawn
// moment count ticks from it, so that they hold wherever the 32-bit
// counter is when the session starts, and across its wrap.
uint32_t base_tick = 0;
uint32_t since_start(uint32_t tick) { return tick - base_tick; }
// A timed action, or a key, this many ticks into the session.
void session_at(uint32_t ticks, const sim::Action& action) { sim::at(base_tick + ticks, action); }
void session_key_at(uint32_t ticks, int16_t key) { sim::key_at(base_tick + ticks, key); }

// The bytes of every download the far end offers: a known pattern, so a
// received file can be checked block by block.
uint8_t pattern_byte(std::size_t i) { return static_cast<uint8_t>(i * 31 + 7); }

const char* const kPhrases[] = {
    "CONNECT 2400",
    "Please enter your user name: ",
    "Password: ",
    "Welcome to MCI Mail",
    "Your INBOX has 2 messages.",
    "Press RETURN to continue",
    "MAIL>",
    "MAIN>",
    "Command: ",
    "From: someone",
    "Subject:  KOR_FaxMail",
    "Subject: ",
    "To: ",
    "Ok",
    "FORUM>",
    "Forum TALK contains messages 1 to 57",
    "Enter first and last name:",
    "You are a nonmember of this forum",
    "File: data.zip   Date: 23-Dec-1986 14:00",
    "File: old.zip   Date: 01-Jan-1986 09:00",
    "Listed 12/24/86 10:30 new",
    "End of selection reached.",
    "Dbases:",
    "Sorry, wrong password",
    "Please login: ",
    "text? ",
    "NO CARRIER",
    "m/2",
};

// What holds the program's transmitter: CTS down (1), sending held (2), or
// an XOFF from the far end (3).
sim::Action hold_action(int kind, bool held) {
  return kind == 1 ? sim::cts(!held) : kind == 2 ? sim::hold_tx(held) : sim::xoff(held);
}

uint8_t sum8(const std::string& data) {
  unsigned sum = 0;
  for (char c : data) sum += static_cast<unsigned char>(c);
  return static_cast<uint8_t>(sum);
}

// A network line between the far end and the program: an RFC 2217 server's
// codec on the far side, the client's codec and COM-PORT state on ours, as
// the network back-end runs them. What the far end sends is encoded, has
// telnet commands put amid it, and is decoded in cuts; the data reaches
// the simulated port, a DCD drop the server reports drops the carrier, and
// a closed connection carries nothing more either way.
struct NetHop {
  testsupport::Mt32 rng;
  TelnetCodec client;
  TelnetCodec server;
  ComPortClient port;
  int cut = 1;                          // the longest cut of a read: 1 is every byte
  int commands_percent = 0;             // chance of a command before each encoded chunk
  uint32_t flood_drop_at = UINT32_MAX;  // when the server floods and then reports DCD down
  int close_at_block = 0;         // close when the download sends this block, or the upload ...
  std::size_t close_at_byte = 0;  // ... has sent this many frame bytes (0: never)
  bool closed = false;
  bool carrier_dropped = false;
  int commands = 0, floods = 0, iac_in_data = 0;

  void start() {
    telnet_start(client, TelnetRole::client_rfc2217);
    telnet_start(server, TelnetRole::server);
    up_protocol();
    // The server takes every option, COM-PORT-OPTION too, then the settings.
    static const uint8_t kAgree[] = {255, 253, 0,   255, 251, 0,   255, 253,
                                     3,   255, 251, 3,   255, 253, 44};
    decode_down(std::string(reinterpret_cast<const char*>(kAgree), sizeof kAgree), 0);
    SR_CHECK(client.us[telnet::kComPort] && client.us[telnet::kBinary] &&
             client.him[telnet::kBinary]);
    comport_open(port, client, 2400, 0, 1, 8, true, true);
    up_protocol();
    decode_down(
        sb({101, 0, 0, 9, 96}) + sb({102, 8}) + sb({103, 1}) + sb({104, 1}) + sb({107, 0x90}), 0);
    telnet_consume_out(server, server.out_length);
  }

  static std::string sb(std::initializer_list<uint8_t> body) {
    std::string s = "\xff\xfa\x2c";
    for (const uint8_t b : body) {
      s.push_back(static_cast<char>(b));
      if (b == 255) s.push_back(static_cast<char>(b));
    }
    return s + "\xff\xf0";
  }

  // A command that changes nothing the data depends on.
  std::string command() {
    ++commands;
    switch (rng() % 6) {
      case 0: return "\xff\xf1";                   // NOP
      case 1: return "\xff\xfd\x18";               // DO TERMINAL-TYPE: refused
      case 2: return sb({101, 0, 0, 0x25, 0x80});  // a speed answer nobody asked for
      case 3: {  // a sub-negotiation for an option not agreed, IAC inside it
        static constexpr char kTerminalType[] = "\xff\xfa\x18\x00vt100\xff\xff\xff\xf0";
        return std::string(kTerminalType, sizeof kTerminalType - 1);
      }
      case 4: return sb({107, 0x90});  // modem state: nothing changed
      default: {
        ++floods;
        std::string f;
        for (int i = 0, n = 10 + static_cast<int>(rng() % 40); i < n; ++i) f += sb({107, 0x90});
        return f;
      }
    }
  }

  // The program's protocol bytes to the server (answers, COM-PORT commands).
  void up_protocol() {
    const std::string out(reinterpret_cast<const char*>(client.out), client.out_length);
    telnet_consume_out(client, client.out_length);
    uint8_t data[4096];
    std::size_t used = 0;
    for (std::size_t at = 0; at < out.size(); at += used) {
      telnet_decode(server, reinterpret_cast<const uint8_t*>(out.data()) + at, out.size() - at,
                    data, used);
      TelnetSub subs[kTelnetSubSlots];  // the server's side of COM-PORT-OPTION is not modelled
      telnet_take_subs(server, subs, kTelnetSubSlots);
    }
    telnet_consume_out(server, server.out_length);
  }

  // The encoded stream into the client's codec, `cut` bytes a read at most.
  void decode_down(const std::string& wire, uint32_t now) {
    uint8_t data[4096];
    for (std::size_t at = 0; at < wire.size() && !closed;) {
      const std::size_t n =
          std::min<std::size_t>(wire.size() - at, 1 + rng() % static_cast<unsigned>(cut));
      std::string got;
      for (std::size_t done = 0, used = 0; done < n; done += used) {
        const std::size_t stored =
            telnet_decode(client, reinterpret_cast<const uint8_t*>(wire.data()) + at + done,
                          n - done, data, used);
        got.append(reinterpret_cast<char*>(data), stored);
        TelnetSub subs[kTelnetSubSlots];
        const std::size_t k = telnet_take_subs(client, subs, kTelnetSubSlots);
        for (std::size_t i = 0; i < k; ++i) {
          char note[160];
          comport_answer(port, subs[i], note, sizeof note);
        }
      }
      at += n;
      if (!got.empty()) sim::far_send(got);
      up_protocol();
      if (!comport_carrier(port) && !carrier_dropped) {
        carrier_dropped = true;
        session_at(now, sim::carrier(false));
      }
    }
  }

  void down(uint32_t now, const std::string& bytes) {
    if (closed) return;
    std::string wire;
    for (std::size_t at = 0; at < bytes.size();) {
      if (static_cast<int>(rng() % 100) < commands_percent) wire += command();
      const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + rng() % 64);
      uint8_t enc[256];
      std::size_t taken = 0;
      const std::size_t length = telnet_encode(
          server, reinterpret_cast<const uint8_t*>(bytes.data()) + at, n, enc, sizeof enc, taken);
      SR_CHECK(taken == n);
      iac_in_data += static_cast<int>(length - n);
      wire.append(reinterpret_cast<char*>(enc), length);
      at += n;
    }
    decode_down(wire, now);
  }

  // A byte the program sent, through its codec and the server's; the data
  // bytes that come out of it. The client's own protocol bytes go first.
  std::string up(uint8_t b) {
    if (closed) return {};
    up_protocol();
    uint8_t enc[4];
    std::size_t taken = 0;
    const std::size_t length = telnet_encode(client, &b, 1, enc, sizeof enc, taken);
    uint8_t data[4];
    std::size_t used = 0;
    const std::size_t stored = telnet_decode(server, enc, length, data, used);
    SR_CHECK(used == length);
    return std::string(reinterpret_cast<char*>(data), stored);
  }

  void on_tick(uint32_t now) {
    if (now == flood_drop_at && !closed) {
      std::string f;
      for (int i = 0; i < 40; ++i) f += sb({107, 0x90});
      ++floods;
      decode_down(f + sb({107, 0x18}), now);
    }
  }

  // The server's serial port saw a line-state error (overrun 2, parity 4,
  // framing 8, BREAK 16): it reports it amid the data.
  void line_state(uint32_t now, uint8_t mask) {
    if (!closed) decode_down(sb({106, mask}), now);
  }

  void close(uint32_t now) {
    if (closed) return;
    closed = true;
    if (!carrier_dropped) session_at(now, sim::carrier(false));
    carrier_dropped = true;
  }
};
NetHop* net_hop = nullptr;

// What a noisy line does to bytes, one way: a byte lost, an extra byte, a
// byte doubled, a byte hit (framing bytes more often than others), and a
// line-state error (parity, framing, overrun or BREAK) in place of a byte.
// While the line carries transfer frames, events come at least a frame's
// length apart, so that each is one a careful receiver can see: two in one
// frame can cancel out in the 8-bit sum, which no receiver could tell. No event makes an ACK: a
// sender that took one for its answer would count a block delivered that was not, whatever it did.
// Nor an EOT with nothing right behind it: followed by silence, it ends a file for any receiver.
struct LineNoise {
  enum Kind { lost, extra, doubled, hit, framing_hit, line_state, kinds };
  testsupport::Mt32 rng;
  bool on = false;
  uint32_t span = 0;    // bytes between events: up to this many
  bool frames = false;  // the line carries transfer frames now: events far apart
  uint32_t since = 0;   // bytes since the last event
  uint32_t due = 0;     // ... when the next one comes
  int lose_next = 0;    // bytes to lose now (a hold's)
  int events[kinds] = {};
  int held_losses = 0;

  void start(uint32_t byte_span) {
    on = true;
    span = byte_span;
    due = 1 + rng() % span;
  }

  static bool framing(uint8_t b) {
    return b == 1 || b == 2 || b == 4 || b == 0x06 || b == 0x15 || b == 0x18;
  }

  // A byte noise made: never an ACK, nor an EOT that nothing follows at once.
  static uint8_t made(uint8_t b, bool last) {
    if (b == 0x06) return 0x07;
    return b == 4 && last ? 0x05 : b;
  }

  // What arrives of byte `b`: appended to `out`; `last` when no byte
  // follows it at once. Returns the event, or kinds for none; a line-state
  // error leaves the byte out and says so.
  Kind pass(uint8_t b, std::string& out, bool last) {
    if (lose_next > 0) {
      --lose_next;
      ++held_losses;
      return lost;
    }
    // Framing bytes are hit sooner, but never two events in one frame.
    ++since;
    const uint32_t least = frames ? 1100 : 0;
    const bool now = on && since >= least && (since >= due || (framing(b) && rng() % 4 == 0));
    if (!now) {
      out.push_back(static_cast<char>(b));
      return kinds;
    }
    since = 0;
    due = 1 + rng() % span;
    const uint32_t p = rng() % 100;
    Kind k = p < 20   ? lost
             : p < 32 ? extra
             : p < 50 ? doubled
             : p < 80 ? hit
             : p < 90 ? framing_hit
                      : line_state;
    if (k == framing_hit && !framing(b)) k = hit;
    ++events[k];
    switch (k) {
      case lost: break;
      case extra:
        out.push_back(static_cast<char>(b));
        out.push_back(static_cast<char>(made(static_cast<uint8_t>(rng()), last)));
        break;
      case doubled:
        out.push_back(static_cast<char>(b));
        if (b != 0x06) out.push_back(static_cast<char>(b));
        break;
      case hit:
        out.push_back(static_cast<char>(made(static_cast<uint8_t>(b ^ (1 + rng() % 255)), last)));
        break;
      case framing_hit: {
        static const uint8_t kInto[] = {1, 2, 4, 0x15, 0x18};
        uint8_t into = kInto[rng() % std::size(kInto)];
        if (into == b) into = b == 4 ? 1 : 4;
        out.push_back(static_cast<char>(made(into, last)));
        break;
      }
      case line_state: break;
      case kinds: break;
    }
    return k;
  }
};

// The far end: a modem and a rough service, a small XMODEM sender for
// downloads and a receiver for uploads, plus noise. Everything it sends is
// logged with its tick, so the capture and the program's transfers can be
// checked against it.
struct FarEnd {
  testsupport::Mt32 rng;
  std::string far_log;              // every byte sent to the program, in order
  std::vector<uint32_t> far_ticks;  // ... and the tick it was sent
  // What the far end is about to send: when, the bytes, and whether they
  // are an echo of the program's.
  struct Out {
    uint32_t at;
    std::string bytes;
    bool echo = false;
  };
  std::deque<Out> queue;
  std::string partial;  // what the program sent since its last CR
  std::size_t content_size = 0;
  bool kit = false;    // the session uses the kit's engines (else the 1K sender)
  bool rich = false;   // a session of transfers: the service answers and offers files more
  int text_noise = 0;  // replies with noise in the text
  // Timing, drawn on a stream of its own: a CONNECT at another speed, and
  // answers later than the program waits.
  testsupport::Mt32 timing_rng;
  bool timing = false;
  int other_speeds = 0, late_connects = 0, late_oks = 0, late_acks = 0;
  // The upload receiver is busy until then (a late ACK on its way): what it
  // answers meanwhile goes after it, as a receiver that reads the line
  // again only once it has answered.
  bool up_busy = false;
  uint32_t up_busy_until = 0;
  // Carrier flickers and drops that come back: down at the first tick,
  // up again at the second, unless the carrier has gone for good by then.
  std::vector<std::pair<uint32_t, uint32_t>> carrier_gaps;
  bool carrier_lost = false;  // a drop that never comes back, at carrier_lost_at
  uint32_t carrier_lost_at = 0;
  int blocks_taken[2][2] = {};  // download blocks the program acknowledged: [1K][CRC]

  // Download sender: the next block on an ACK, the same one again on a NAK
  // (or on "C" before the first ACK) once the line has been silent for a
  // second, what came meanwhile dropped; a CAN ends it.
  enum { idle, armed, sending, eot } tx = idle;
  uint32_t armed_at = 0;
  bool tx_crc = false;
  bool tx_1k = false;
  std::size_t tx_offset = 0;
  std::size_t tx_block_size = 128;
  int tx_block = 1;
  int tx_blocks_sent = 0;
  bool tx_acked = false;   // the receiver has acknowledged a block
  bool tx_resend = false;  // a NAK came: send again once the line falls silent
  uint32_t tx_last = 0;    // the last byte of the program's while waiting so
  int tx_last_byte = -1;   // the program's last byte to the sender

  // Upload receiver: asks with its start character until a block comes,
  // checks every block, answers it (now and then not at all, or with a NAK
  // for a good one), purges after a bad one, and NAKs every 10 s of silence.
  enum { up_idle, up_waiting, up_between, up_frame, up_purge, up_eot } up = up_idle;
  uint8_t up_start = 0;  // 'K', 'C' or NAK
  bool up_crc = false;   // the check its start character asked for
  int up_tries = 0;      // start characters or NAKs sent without a block
  uint32_t up_due = 0;   // when the next start character goes
  uint32_t up_last = 0;  // the last byte of the program's, or our last NAK
  std::string up_frame_bytes;
  std::string up_data;
  int up_expected = 1;
  int up_cans = 0;
  std::size_t up_bytes = 0;          // frame bytes received, all uploads
  std::vector<std::string> uploads;  // every file whose EOT was acknowledged

  // One transmitter hold in the middle of a transfer: at the upload's
  // at-th frame byte or as the download's at-th block goes.
  struct Hold {
    int kind = 0;  // 0: none
    bool upload = true;
    std::size_t at = 0;
    uint32_t ticks = 0;
    bool done = false;
  } hold;

  // Noise each way: `down` on what the program receives, `up` on what it
  // sends. A frame of an upload that noise touched and whose check still
  // holds is refused and counted (no receiver could have told).
  LineNoise down, up_noise;
  bool up_noisy = false;     // noise touched the upload frame begun
  bool noise_touch = false;  // ... the byte on_byte is taking
  int far_chance_matches = 0;
  uint32_t tx_ack_tick = UINT32_MAX;  // the tick of the program's last ACK to our download

  int stray_downloads = 0, stray_uploads = 0;
  int closes_in_download = 0, closes_in_upload = 0;
  int holds_in_download = 0, holds_in_kit_upload = 0, holds_in_1k_upload = 0;

  int percent() { return static_cast<int>(rng() % 100); }

  void say(uint32_t now, std::string bytes, uint32_t delay) {
    for (std::size_t k = 0; k < std::size(kAsked); ++k)
      for (std::size_t at = 0; (at = bytes.find(kAsked[k].prompt, at)) != std::string::npos; ++at)
        ++prompts[k];
    queue.push_back({now + delay, std::move(bytes)});
  }

  // A service that echoes what is typed at its command level (its transfer
  // engines echo nothing): each character comes back at once, ahead of
  // replies still on their way, a CR as CR LF. Control bytes are not echoed:
  // a receiver still asking a service that has given up would get its own
  // NAKs back, and noise could make one an EOT, which no receiver could
  // tell from the sender's.
  // An echoed line that noise touched (on its way in or back) is no echo of
  // what the program typed: a prompt in it counts as the service's.
  bool echo = false;
  int echoed = 0;
  std::string echo_line;      // echoed since the last CR
  bool echo_noisy = false;    // ... and noise touched it
  bool echo_in_line = false;  // a character of the line now typed was echoed
  void echo_byte(uint32_t now, uint8_t b) {
    if (b != 8 && b != 9 && b != 13 && (b < 32 || b > 126)) return;
    echo_in_line = b != 13;
    ++echoed;
    echo_noisy = echo_noisy || noise_touch;
    const auto at =
        std::find_if(queue.begin(), queue.end(), [&](const Out& q) { return q.at > now; });
    queue.insert(at,
                 {now, b == 13 ? std::string("\r\n") : std::string(1, static_cast<char>(b)), true});
  }
  // The echo of a line end has gone out: the echoed line is complete.
  void echo_line_end() {
    if (echo_noisy)
      for (std::size_t k = 0; k < std::size(kAsked); ++k)
        for (std::size_t at = 0; (at = echo_line.find(kAsked[k].prompt, at)) != std::string::npos;
             ++at)
          ++prompts[k];
    echo_line.clear();
    echo_noisy = false;
  }

  // Answers the drawn scripts give to a prompt, each only once the service
  // has asked: an echo of what the program typed itself is no prompt.
  struct Asked {
    const char* prompt;
    const char* answer;
  };
  static constexpr Asked kAsked[] = {{"To:", "bob"}, {"Subject:", "Hi there"}, {"Name?", "First"}};
  int prompts[std::size(kAsked)] = {};  // the service asked so often
  int answers[std::size(kAsked)] = {};  // ... and the program answered
  std::string unasked;                  // answers that came before their prompt

  // The upload receiver's answers go out when due, ahead of service text
  // still waiting: XMODEM counts on an answer coming within the sender's
  // second of silence, and an ACK held back past it would be taken for the
  // copy's (any sender would then count a block delivered that was not).
  void answer(uint32_t now, std::string bytes, uint32_t delay) {
    if (up_busy && static_cast<int32_t>(up_busy_until - now) < 0) up_busy = false;
    if (up_busy && static_cast<int32_t>(up_busy_until - (now + delay)) >= 0)
      delay = up_busy_until - now + 1;
    const auto at =
        std::find_if(queue.begin(), queue.end(), [&](const Out& q) { return q.at > now + delay; });
    queue.insert(at, {now + delay, std::move(bytes)});
  }

  void start_hold(uint32_t now) {
    hold.done = true;
    // The far end loses a few bytes at the hold.
    if (up_noise.on) {
      up_noise.lose_next = 1 + static_cast<int>(rng() % 8);
      up_noise.since = 0;
    }
    ++(!hold.upload ? holds_in_download : kit ? holds_in_kit_upload : holds_in_1k_upload);
    session_at(now, hold_action(hold.kind, true));
    session_at(now + hold.ticks, hold_action(hold.kind, false));
  }

  // Noise where a transfer starts: SOH, STX, CAN and random bytes. For an
  // upload, nothing the sender could take for an answer or a start.
  std::string stray(bool upload) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      const int k = static_cast<int>(rng() % 6);
      uint8_t c = k == 0 ? 1 : k == 1 ? 2 : k == 2 ? 0x18 : static_cast<uint8_t>(rng());
      if (upload && (c == 0x06 || c == 0x15 || c == 'C' || c == 'K')) c = 'x';
      // Two CAN in a row are a real cancel to a sender, which then quits:
      // noise never holds them (the noise goes right before or after a start
      // character, so a string of its own is never next to another).
      if (upload && c == 0x18 && !s.empty() && s.back() == 0x18) c = 'x';
      s.push_back(static_cast<char>(c));
    }
    return s;
  }

  void arm_upload(uint32_t now, uint32_t delay) {
    up = up_waiting;
    up_start = kit ? (percent() < 50 ? 'C' : 0x15) : (percent() < 75 ? 'K' : 0x15);
    up_crc = up_start != 0x15;
    up_tries = 0;
    up_due = now + delay;
    up_data.clear();
    up_expected = 1;
    up_cans = 0;
  }

  void on_tick(uint32_t now) {
    for (const auto& [gone_at, back_at] : carrier_gaps) {
      if (now == gone_at) session_at(now, sim::carrier(false));
      const bool gone = (carrier_lost && static_cast<int32_t>(now - carrier_lost_at) >= 0) ||
                        (net_hop != nullptr && net_hop->carrier_dropped);
      if (now == back_at && !gone) session_at(now, sim::carrier(true));
    }
    // Now and then the service offers a file on its own; with the kit's
    // engines it also asks for one.
    if (connected && tx == idle && up == up_idle && now % 50 == 0) {
      if (percent() < (rich ? 12 : 4)) {
        tx = armed;
        armed_at = now;
        say(now, "Ok\r\n", 0);
      } else if (kit && percent() < (rich ? 30 : 5)) {
        arm_upload(now, 0);
      } else if (!kit && percent() < (rich ? 40 : 12)) {
        say(now, "text? ", 0);  // the service asks about the file it awaits
      }
    }
    // An offer nobody takes up may be a wait for an upload, unless an
    // upload is already under way (arming again would forget its blocks).
    if (tx == armed && now == armed_at + 80 && percent() < 50 && up == up_idle) {
      tx = idle;
      arm_upload(now, 0);
    }
    switch (up) {
      case up_waiting:
        if (now >= up_due) {
          if (++up_tries > 10) {
            up = up_idle;
            break;
          }
          std::string start(1, static_cast<char>(up_start));
          if (percent() < 25) {
            ++stray_uploads;
            const std::string s = stray(true);
            start = percent() < 50 ? s + start : start + s;
          }
          answer(now, start, 0);
          up_due = now + (up_start == 0x15 ? 180 : 54);
        }
        break;
      case up_between:
        // (Signed: a late ACK's silence counts from when it goes.)
        if (static_cast<int32_t>(now - up_last) >= 180) {
          if (++up_tries > 10) {
            up = up_idle;
          } else {
            answer(now, "\x15", 0);
            up_last = now;
          }
        }
        break;
      case up_frame: {
        // A block is whole once its check is in and nothing follows it at
        // once: a checksum block only when the sum was asked for, a CRC
        // block either way (as a receiver that asked for the sum and gets
        // CRC frames).
        const std::size_t size = up_frame_bytes[0] == 2 ? 1024 : 128;
        const std::size_t n = up_frame_bytes.size();
        if (now > up_last && ((n == 3 + size + 1 && !up_crc) || n == 3 + size + 2)) {
          if (up_check_holds())
            judge_frame(now);
          else
            up = up_purge;
        } else if (now - up_last >= 18) {  // a second inside a block
          up = up_purge;
        }
        break;
      }
      case up_purge:
        if (now - up_last >= 18) {
          answer(now, "\x15", 0);
          up = up_between;
          up_last = now;
        }
        break;
      case up_eot:
        if (now > up_last) {
          answer(now, "\x06", 2);
          if (up_expected > 1) uploads.push_back(up_data);
          up = up_idle;
        }
        break;
      case up_idle: break;
    }
    // Like any careful sender: a second of silence before the copy goes,
    // so that an answer still on its way is not taken for the copy's.
    if ((tx == sending || tx == eot) && tx_resend && now - tx_last >= 18) {
      tx_resend = false;
      if (tx == eot)
        say(now, "\x04", 2);
      else
        send_block(now);
    }
  }

  void flush(uint32_t now) {
    while (!queue.empty() && queue.front().at <= now) {
      // What arrives is what the noise leaves; a line-state error goes in
      // its place, in order.
      std::string arrives;
      down.frames = tx != idle;
      const Out& out = queue.front();
      // The service's own text amid an echoed line leaves the echo no longer
      // one to tell: a prompt in that line counts as the service's.
      if (!out.echo && !echo_line.empty()) echo_noisy = true;
      for (std::size_t i = 0; i < out.bytes.size(); ++i) {
        const char c = out.bytes[i];
        const LineNoise::Kind event =
            down.pass(static_cast<uint8_t>(c), arrives, i + 1 == out.bytes.size());
        if (out.echo) {
          echo_noisy = echo_noisy || event != LineNoise::kinds;
          if (c != '\r' && c != '\n') echo_line.push_back(c);
        }
        if (event != LineNoise::line_state) continue;
        deliver(now, arrives);
        arrives.clear();
        static const int16_t kFaults[] = {-3, -4, -5, -10};
        static const uint8_t kMasks[] = {2, 4, 8, 16};
        const std::size_t k = down.rng() % 4;
        if (net_hop != nullptr)
          net_hop->line_state(now, kMasks[k]);
        else
          sim::far_fault(kFaults[k]);
      }
      deliver(now, arrives);
      if (out.echo && out.bytes == "\r\n") echo_line_end();
      queue.pop_front();
    }
  }

  void deliver(uint32_t now, const std::string& bytes) {
    if (bytes.empty()) return;
    far_log += bytes;
    far_ticks.resize(far_log.size(), now);
    if (net_hop != nullptr) {
      net_hop->down(now, bytes);
    } else {
      sim::far_send(bytes);
    }
  }

  // A byte the program sent, through the noise.
  void from_program(uint32_t now, uint8_t b) {
    std::string arrives;
    up_noise.frames = up != up_idle;
    const LineNoise::Kind k = up_noise.pass(b, arrives, true);
    if (k != LineNoise::kinds) echo_noisy = true;  // a byte lost on its way is not echoed
    if (k != LineNoise::kinds && up == up_frame) up_noisy = true;
    for (const char c : arrives) {
      noise_touch = k != LineNoise::kinds;
      on_byte(now, static_cast<uint8_t>(c));
    }
    noise_touch = false;
  }

  std::string block(std::size_t offset, std::size_t size, int number) {
    std::string data;
    for (std::size_t i = 0; i < size; ++i)
      data.push_back(offset + i < content_size ? static_cast<char>(pattern_byte(offset + i)) : 26);
    std::string out;
    out.push_back(size == 1024 ? 2 : 1);
    out.push_back(static_cast<char>(number & 0xFF));
    out.push_back(static_cast<char>(255 - (number & 0xFF)));
    out += data;
    if (tx_crc) {
      const uint16_t c = crc16(data);
      out.push_back(static_cast<char>(c >> 8));
      out.push_back(static_cast<char>(c & 0xFF));
    } else {
      out.push_back(static_cast<char>(sum8(data)));
    }
    // A line hit now and then: the receiver must refuse the block. It is
    // the frame's one noise event: the line's noise keeps off it, since two
    // in one frame can cancel out in the 8-bit sum.
    if (percent() < 10) {
      out[3 + rng() % size] ^= 0x55;
      down.since = 0;
    }
    return out;
  }

  void send_block(uint32_t now) {
    if (tx_offset >= content_size) {
      tx = eot;
      say(now, "\x04", 2);
      return;
    }
    if (hold.kind != 0 && !hold.done && !hold.upload &&
        ++tx_blocks_sent >= static_cast<int>(hold.at))
      start_hold(now);
    if (net_hop != nullptr && net_hop->close_at_block != 0 && tx_block >= net_hop->close_at_block) {
      ++closes_in_download;
      net_hop->close(now);
    }
    tx_block_size = (tx_1k && content_size - tx_offset > 896) ? 1024 : 128;
    say(now, block(tx_offset, tx_block_size, tx_block), 2);
  }

  // A block that checks out: the next one is kept and acknowledged (or,
  // now and then, refused or left unanswered), a repeat is acknowledged,
  // anything else is refused.
  void judge_frame(uint32_t now) {
    const std::size_t size = up_frame_bytes[0] == 2 ? 1024 : 128;
    const auto number = static_cast<uint8_t>(up_frame_bytes[1]);
    if (up_noisy) {  // the check holds by chance
      ++far_chance_matches;
      up = up_purge;
      up_last = now;
      return;
    }
    up = up_between;
    up_last = now;
    up_tries = 0;
    up_cans = 0;
    if (static_cast<uint8_t>(up_frame_bytes[1] ^ up_frame_bytes[2]) != 0xFF) {
      up = up_purge;
    } else if (number == static_cast<uint8_t>(up_expected)) {
      const int p = percent();
      if (p < 6) return;  // no answer: the sender's time-out
      if (p < 13) {
        answer(now, "\x15", 3);
        return;
      }
      up_data += up_frame_bytes.substr(3, size);
      ++up_expected;
      // Now and then later than the sender waits for it (the kit's sender
      // 10 s, the 1K sender three waits of a second), by up to 3 s: the
      // sender repeats the block, which must be taken as the repeat.
      if (timing && timing_rng() % 100 < 12) {
        const uint32_t delay = (kit ? 180 : 54) + 1 + timing_rng() % 55;
        answer(now, "\x06", delay);
        up_busy = true;
        up_busy_until = now + delay;
        up_last = now + delay;
        ++late_acks;
        return;
      }
      answer(now, "\x06", 3);
    } else if (up_expected > 1 && number == static_cast<uint8_t>(up_expected - 1)) {
      answer(now, "\x06", 3);
    } else {
      up = up_purge;
    }
  }

  void frame_byte(uint32_t now, uint8_t b) {
    up_frame_bytes.push_back(static_cast<char>(b));
    up_noisy = up_noisy || noise_touch;
    up_last = now;
    ++up_bytes;
    if (hold.kind != 0 && !hold.done && hold.upload && up_bytes >= hold.at) start_hold(now);
    if (net_hop != nullptr && net_hop->close_at_byte != 0 && up_bytes >= net_hop->close_at_byte &&
        !net_hop->closed) {
      ++closes_in_upload;
      net_hop->close(now);
    }
    const std::size_t size = up_frame_bytes[0] == 2 ? 1024 : 128;
    if (up_frame_bytes.size() > 3 + size + 2) up = up_purge;  // longer than any frame
  }

  bool up_check_holds() const {
    const std::size_t size = up_frame_bytes[0] == 2 ? 1024 : 128;
    const std::string data = up_frame_bytes.substr(3, size);
    const auto at = [&](std::size_t i) { return static_cast<uint8_t>(up_frame_bytes[i]); };
    if (up_frame_bytes.size() == 3 + size + 1) return sum8(data) == at(3 + size);
    return crc16(data) == ((at(3 + size) << 8) | at(4 + size));
  }

  void on_byte(uint32_t now, uint8_t b) {
    if (up == up_frame) {
      frame_byte(now, b);
      return;
    }
    if (up == up_purge || up == up_eot) {  // more after an EOT: it was noise
      up = up_purge;
      up_last = now;
      up_cans = b == 0x18 ? up_cans + 1 : 0;
      if (up_cans >= 2) up = up_idle;  // even while purging, CAN CAN ends it
      return;
    }
    if (tx == armed && partial.empty() && (b == 'C' || b == 0x15)) {
      // One transfer at a time: a wait for an upload ends, or its start
      // characters, arriving within a second of a block short of a byte,
      // would make the block's check by chance.
      up = up_idle;
      tx = sending;
      tx_crc = b == 'C';
      tx_1k = (tx_crc || rich) && percent() < (rich ? 80 : 50);  // 1K with the sum, as sx -k
      tx_offset = 0;
      tx_block = 1;
      tx_blocks_sent = 0;
      tx_acked = false;
      tx_resend = false;
      tx_last_byte = -1;
      if (percent() < 30) {  // stray bytes just before the first block
        ++stray_downloads;
        say(now, stray(false), 1);
      }
      send_block(now);
      return;
    }
    if (tx == sending || tx == eot) {
      if (now == tx_ack_tick) return;  // right behind the ACK: it answers nothing
      const bool cancelled = b == 0x18 && tx_last_byte == 0x18;
      tx_last_byte = b;
      if (cancelled) {  // CAN CAN: the receiver gives up (one CAN is noise)
        tx = idle;
      } else if (b == 0x18) {
      } else if (tx_resend) {  // dropped: the line is not yet silent
        tx_last = now;
      } else if (b == 0x06) {
        tx_acked = true;
        tx_ack_tick = now;
        if (tx == eot) {
          tx = idle;
          return;
        }
        ++blocks_taken[tx_block_size == 1024][tx_crc];
        tx_offset += tx_block_size;
        ++tx_block;
        send_block(now);
      } else if (b == 0x15 || (b == 'C' && !tx_acked)) {  // later, "C" is no request
        tx_resend = true;
        tx_last = now;
      }
      return;
    }
    if ((up != up_idle || partial.empty()) && (b == 1 || b == 2)) {  // an upload block begins
      if (up == up_idle) arm_upload(now, 0);
      up = up_frame;
      up_frame_bytes.clear();
      up_noisy = false;
      frame_byte(now, b);
      return;
    }
    if (up == up_between) {
      // Between blocks: EOT once a tick of silence confirms it, CAN CAN
      // from a sender that gives up, anything else noise to purge.
      up_last = now;
      if (b == 4)
        up = up_eot;
      else if (b != 0x18)
        up = up_purge;
      else if (++up_cans >= 2)
        up = up_idle;
      return;
    }
    // (The line end of a line being echoed is echoed too, whatever the
    // service turned to meanwhile.)
    if (echo && ((up == up_idle && tx == idle) || (b == 13 && echo_in_line))) echo_byte(now, b);
    if (up == up_waiting && b == 0x18 && ++up_cans >= 2) up = up_idle;
    if (b == 0x18 || b == 8) return;  // a cancel
    up_cans = 0;
    if (partial.empty() && b == 4) {
      say(now, "\x06", 2);
      up = up_idle;
      return;
    }
    if (b != 13) {
      if (partial.size() < 512) partial.push_back(static_cast<char>(b));
      return;
    }
    answer_line(now);
    partial.clear();
  }

  bool connected = false;
  bool greeted = false;

  void answer_line(uint32_t now) {
    // An echo that noise cut short of its line end counts as well.
    if (echo_noisy) {
      echo_line_end();
      echo_noisy = true;
    }
    for (std::size_t k = 0; k < std::size(kAsked); ++k)
      if (partial == kAsked[k].answer && ++answers[k] > prompts[k])
        unasked += partial + " before " + kAsked[k].prompt + "\n";
    if (partial.rfind("AT", 0) == 0 && partial.find('D') != std::string::npos) {
      const int p = percent();
      if (p < 75 || rich) {
        uint32_t delay = 20 + rng() % 60;
        std::string speed = "2400";
        if (timing && timing_rng() % 100 < 30) {
          static const char* const kSpeeds[] = {"300", "1200", "9600", "19200"};
          speed = kSpeeds[timing_rng() % std::size(kSpeeds)];
          ++other_speeds;
        }
        // Now and then past the program's wait for it (up to 2 minutes).
        if (timing && timing_rng() % 100 < 10) {
          delay += 600 + timing_rng() % 1600;
          ++late_connects;
        }
        say(now, "\r\nCONNECT " + speed + "\r\n", delay);
        connected = true;
        // Most of the time the service greets the caller on its own.
        if (percent() < 80 || rich) {
          greeted = true;
          say(now,
              "\r\nYour INBOX has 2 messages.\r\nWelcome to MCI Mail\r\n" +
                  std::string(percent() < 50 ? "MAIN>" : "Command: "),
              delay + 40);
        }
      } else if (p < 88) {
        say(now, "\r\nBUSY\r\n", 30);
      }
      return;  // otherwise silence
    }
    // Most of the time the service answers the way it should.
    if (connected && !greeted && (percent() < 80 || rich)) {
      greeted = true;
      say(now,
          "\r\nYour INBOX has 2 messages.\r\nWelcome to MCI Mail\r\n" +
              std::string(percent() < 50 ? "MAIN>" : "Command: "),
          30);
      return;
    }
    // A service of transfers answers most requests with a file.
    if (rich && connected && tx == idle && up == up_idle && percent() < 50) {
      uint32_t delay = 10;
      if (timing && timing_rng() % 100 < 50) {
        delay += 300 + timing_rng() % 1500;  // around and past the program's 66 s
        ++late_oks;
      }
      say(now, "Ok\r\n", delay);
      tx = armed;
      armed_at = now;
      return;
    }
    if (partial == "scan" && percent() < 80) {
      say(now, "1 From: a  Re: one\r\n2 From: b  Re: two\r\nCommand: ", 20);
      return;
    }
    if (partial.rfind("print ", 0) == 0 && percent() < 80) {
      say(now,
          "From: someone\r\nSubject: news\r\nSome text of the message.\r\n"
          "More text.\r\nCommand: ",
          20);
      return;
    }
    // The answer to "text? " (is the upload a text file): the service is
    // ready and asks for the file.
    if (!kit && (partial == "Y" || partial == "N") && up == up_idle && percent() < 85) {
      say(now, "Ok\r\n", 10);
      arm_upload(now, 30 + rng() % 40);
      return;
    }
    if (percent() < 10) return;  // the service keeps quiet
    std::string reply;
    const int lines = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < lines; ++i) {
      const std::string phrase = kPhrases[rng() % std::size(kPhrases)];
      if (phrase == "Ok" && percent() < 60 && tx != sending) {
        tx = armed;
        armed_at = now;
      }
      reply += phrase;
      // Prompts often come without a line end.
      if (phrase.back() != ' ' && phrase.back() != '>') reply += "\r\n";
    }
    if (percent() < 15) {  // noise: bit 7, NULs, control bytes
      ++text_noise;
      const int n = 1 + static_cast<int>(rng() % 40);
      // Never an ACK: a sender that took one for its answer would count a
      // block delivered that was not, whatever it did.
      for (int i = 0; i < n; ++i) {
        const auto c = static_cast<char>(rng() & 0xFF);
        reply.push_back(c == 0x06 ? 'x' : c);
      }
    }
    if (percent() < 3) reply.append(300, 'x');  // a line too long for one pass
    say(now, reply, 5 + rng() % 40);
  }
};

FarEnd* far_end = nullptr;

// What the sessions got up to, printed at the end so a soak that exercises
// nothing shows.
struct Tally {
  int sessions = 0, online = 0, completed = 0, downloads = 0, aborted_early = 0, stopped = 0;
  int long_holds[4] = {}, holds_in_download = 0, holds_in_kit_upload = 0, holds_in_1k_upload = 0;
  int stray_downloads = 0, stray_uploads = 0;
  int frames = 0, long_frames = 0, checksum_frames = 0, repeats = 0, repeats_after_time_out = 0;
  int uploads = 0, uploads_sent = 0;
  int downloads_whole = 0, kit_uploads_tried = 0, uploads_1k_tried = 0;
  int net_sessions = 0, net_cuts_of_one = 0, net_commands = 0, net_floods = 0, net_iac_in_data = 0;
  int net_flood_drops = 0, net_closes_in_download = 0, net_closes_in_upload = 0;
  int noisy_sessions = 0, noise_down[LineNoise::kinds] = {}, noise_up[LineNoise::kinds] = {};
  int held_losses = 0, far_chance_matches = 0;
  int rich_sessions = 0, blocks_taken[2][2] = {}, downloads_failed = 0, uploads_failed = 0;
  int carrier_drops = 0, text_noise = 0, storage_faults = 0;
  int slow_lines = 0, other_speeds = 0, late_connects = 0, late_oks = 0, midnights = 0;
  int wraps = 0, wraps_dialling = 0, wraps_in_transfer = 0;
  int late_acks = 0, carrier_flickers = 0, carrier_comebacks = 0, carrier_stops = 0;
  int transfers_carrier_lost = 0, echo_sessions = 0, echoed = 0, prompts_typed = 0;
  int storage_hits[storage_faults::files][storage_faults::kinds] = {};
} tally;

std::string draw_script(testsupport::Mt32& rng, bool& moves_files) {
  static const char* const kLines[] = {
      "l  ATDT5551212",
      "l  ",
      "l realtime",
      "l TTY",
      "v @",
      "v A",
      "v x",
      "w Name? , First",
      "w MAIL>",
      "w FORUM>",
      "w Welcome to",
      "a MAIL> scan",
      "a To: bob",
      "a Subject: Hi there",
      "j  ",
      "k  ",
      "m msg.txt",
      "m missing.txt",
      "m adir",
      "x up.bin put \"up\" into list",
      "x big.bin put \"big\" into list",
      "x msg.txt note",
      "x missing.bin gone",
      "y Default Some database",
      "y data.bin A file",
      "y  ",
      "f forum frm.txt 50",
      "f forum full.txt 10",
      "i 22-Dec-1986 13:05",
      "n 22-Dec-1986 13:05",
      "o 22-Dec-1986 13:05",
      "s scan",
      "s CR",
      "c print 1 From:",
      "p 1",
      "p 0",
      "u  ",
      "h put \"hi\" into x",
      "z  ",
      "t  ",
      "d  ",
      "r  ",
      "rem a comment",
      "Q  ",
  };
  std::string script;
  moves_files = false;
  if (rng() % 100 < 75) script = "l  ATDT5551212\nl  \n";
  const int n = 3 + static_cast<int>(rng() % 18);
  for (int i = 0; i < n; ++i) {
    std::string line = kLines[rng() % std::size(kLines)];
    // Now and then a line too long to run (80 to 200 characters): neither it
    // nor a cut of it may ever reach the line.
    if (rng() % 100 < 4) line = "s " + std::string(78 + rng() % 121, 'L');
    if (line[0] == 'm' || line[0] == 'x' || line[0] == 'y') moves_files = true;
    if (rng() % 100 < 30 && line.rfind("rem", 0) != 0) script += std::to_string(1 + rng() % 4);
    script += line + "\n";
  }
  if (rng() % 100 < 70) script += "e  \n";
  return script;
}

// Characters a receive pass stores, in order: bit 7 cleared, the stored
// classes kept, everything else (line ends included) left out.
std::string stored_characters(const std::string& bytes) {
  std::string out;
  for (char b : bytes) {
    const auto c = static_cast<unsigned char>(b & 0x7F);
    if (c == 8 || c == 9 || c == 11 || c == 12 || c >= 27) out.push_back(static_cast<char>(c));
  }
  return out;
}

// Session.TMP without what the program adds itself: the CR LF behind each
// line and the two closing lines of a mail retrieval.
std::string recorded_characters(std::string log) {
  for (const char* added : {"\r\nCommand: FINI\r\n", "\r\nCommand: EXIT\r\n"}) {
    for (std::size_t at; (at = log.find(added)) != std::string::npos;) log.erase(at, strlen(added));
  }
  std::string out;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\r' && i + 1 < log.size() && log[i + 1] == '\n') {
      ++i;
      continue;
    }
    out.push_back(log[i]);
  }
  return out;
}

// A "*" in Session.TMP may stand for a byte of the far end's echo of a
// secret, which the capture masks: it matches any character the far end sent.
bool same_stored(char recorded, char sent) { return recorded == sent || recorded == '*'; }

bool is_subsequence(const std::string& small, const std::string& big) {
  std::size_t j = 0;
  for (char c : big)
    if (j < small.size() && same_stored(small[j], c)) ++j;
  return j == small.size();
}

bool begins_with(const std::string& big, const std::string& small) {
  if (small.size() > big.size()) return false;
  for (std::size_t i = 0; i < small.size(); ++i)
    if (!same_stored(small[i], big[i])) return false;
  return true;
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// The forms a line of script.res can take: the system's own statements,
// and the texts the drawn scripts hand to h and x.
bool is_statement(const std::string& line) {
  static const char* const kWhole[] = {"put \"OK,\" into feedback",
                                       "put \"aborted,\" into feedback",
                                       "logstat \"Sent\"",
                                       "logstat \"Failed\"",
                                       "put \"Failed\" into fld \"status\"",
                                       "Put \"mail.tmp,\" before havemail",
                                       "put \"hi\" into x",
                                       "put \"up\" into list",
                                       "put \"big\" into list",
                                       "note",
                                       "gone"};
  for (const char* w : kWhole)
    if (line == w) return true;
  static const std::pair<std::string_view, std::string_view> kFramed[] = {
      {"logger \"", "\""},
      {"put \"Received as ", "\" into fld \"status\""},
      {"Put the time & \"", " Failed,\" after dlist"},
  };
  for (const auto& [start, end] : kFramed) {
    if (line.size() >= start.size() + end.size() && line.rfind(start, 0) == 0 &&
        line.compare(line.size() - end.size(), end.size(), end) == 0)
      return true;
  }
  return false;
}

// An XMODEM block in what the program sent: SOH or STX, the number and its
// complement, the data and a check value that holds (CRC-16 or the sum).
struct Frame {
  std::size_t at, length;
  uint8_t number;
  uint32_t first, last;  // the ticks its first and last byte left
};

std::vector<Frame> frames_sent() {
  const std::string& s = sim::sent();
  const std::vector<uint32_t>& ticks = sim::sent_ticks();
  std::vector<Frame> out;
  for (std::size_t p = 0; p + 3 < s.size();) {
    const auto b = static_cast<uint8_t>(s[p]);
    const std::size_t size = b == 2 ? 1024 : 128;
    if ((b == 1 || b == 2) && static_cast<uint8_t>(s[p + 1] ^ s[p + 2]) == 0xFF &&
        p + 3 + size < s.size()) {
      const std::string data = s.substr(p + 3, size);
      const auto at = [&](std::size_t i) { return static_cast<uint8_t>(s[i]); };
      std::size_t length = 0;
      if (p + 4 + size < s.size() && crc16(data) == ((at(p + 3 + size) << 8) | at(p + 4 + size)))
        length = 3 + size + 2;
      else if (sum8(data) == at(p + 3 + size))
        length = 3 + size + 1;
      if (length != 0) {
        out.push_back(
            {p, length, at(p + 1), since_start(ticks[p]), since_start(ticks[p + length - 1])});
        p += length;
        continue;
      }
    }
    ++p;
  }
  return out;
}

// No block goes out twice without a reason from the far end: a NAK, or any
// other answer but ACK (both senders take it for a refusal), each good for
// one repeat, or the sender's answer time-out run out since the copy before
// left (10 s for the kit's sender, three waits of a second for the 1K
// sender). Each transfer uses up one start character. A NAK counts
// wherever it fell: the senders read answers in order, so one sent while
// the transmitter was held is read late, and a transfer may begin while
// the last block of the one before still waits in a held transmitter.
void check_repeats(const FarEnd& far) {
  const int32_t time_out = far.kit ? 10 * 18 : 3 * 18;
  const std::vector<Frame> frames = frames_sent();
  const std::string& log = far.far_log;
  std::vector<std::size_t> marks;  // NAKs, CANs and start characters
  for (std::size_t j = 0; j < log.size(); ++j)
    if (log[j] == 0x15 || log[j] == 0x18 || log[j] == 'C' || log[j] == 'K') marks.push_back(j);
  std::vector<bool> used(log.size(), false);
  const auto take = [&](uint32_t until, auto accept) {
    for (const std::size_t j : marks) {
      if (far.far_ticks[j] > until) break;
      if (!used[j] && accept(log[j])) {
        used[j] = true;
        return true;
      }
    }
    return false;
  };
  std::size_t answers = 0;  // where the answers to this transfer begin
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    ++tally.frames;
    tally.long_frames += f.length > 1024;
    tally.checksum_frames += f.length == 132 || f.length == 1028;
    if (i == 0 || frames[i - 1].at + frames[i - 1].length != f.at) {  // a transfer begins
      take(f.first, [&](char c) { return c == 0x15 || c == (far.kit ? 'C' : 'K'); });
      answers = static_cast<std::size_t>(
          std::lower_bound(far.far_ticks.begin(), far.far_ticks.end(), f.first) -
          far.far_ticks.begin());
      continue;
    }
    const Frame& before = frames[i - 1];
    if (before.number != f.number) continue;
    ++tally.repeats;
    if (static_cast<int32_t>(f.first - before.last) >= time_out) {
      ++tally.repeats_after_time_out;
      continue;
    }
    bool reason = take(f.first, [](char) { return true; });
    for (std::size_t j = answers; !reason && j < log.size() && far.far_ticks[j] <= f.first; ++j) {
      if (!used[j] && log[j] != 0x06) {
        used[j] = true;
        reason = true;
      }
    }
    EXPECT_TRUE(reason) << "block " << int{f.number} << " sent again at tick " << f.first
                        << " with neither a NAK nor a time-out since tick " << before.last;
    if (!reason) break;
  }
}

// For a replay with SOAK_TRACE set: the blocks the program sent and the far
// end's control bytes and start characters, in order of tick (control
// bytes as decimal numbers).
void print_transfers(const FarEnd& far) {
  const std::vector<Frame> frames = frames_sent();
  std::size_t j = 0;
  const auto far_until = [&](uint32_t tick) {
    for (; j < far.far_log.size() && far.far_ticks[j] <= tick; ++j) {
      const auto c = static_cast<uint8_t>(far.far_log[j]);
      const std::string name = c == 6      ? "ACK"
                               : c == 0x15 ? "NAK"
                               : c == 0x18 ? "CAN"
                               : c == 4    ? "EOT"
                               : c < 32    ? std::to_string(c)
                                           : std::string(1, static_cast<char>(c));
      if (c < 32 || c == 'C' || c == 'K')
        std::printf("  %7u far  %s\n", far.far_ticks[j], name.c_str());
    }
  };
  for (const Frame& f : frames) {
    far_until(f.first);
    std::printf("  %7u sent block %d (%zu bytes, last at %u)\n", f.first, int{f.number}, f.length,
                f.last);
  }
  far_until(UINT32_MAX);
  if (std::getenv("SOAK_TRACE_SENT") != nullptr) {
    const std::string& sent = sim::sent();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const auto c = static_cast<uint8_t>(sent[i]);
      if (c < 32 || c == 'C') std::printf("  %7u sent %d\n", since_start(sim::sent_ticks()[i]), c);
    }
  }
}

// An upload the far end took whole is the file, filled with SUB to whole
// blocks.
bool is_file_sent(const std::string& got, const std::string& file) {
  return got.size() % 128 == 0 && got.size() >= file.size() && got.size() - file.size() < 128 &&
         got.compare(0, file.size(), file) == 0 &&
         got.find_first_not_of('\x1a', file.size()) == std::string::npos;
}

// What a look at script.res in the middle of a session saw.
struct ResultLooks {
  std::vector<std::string> seen;
  uint32_t first_stop = UINT32_MAX;  // the tick a stop request was first seen
  void look() { seen.push_back(read_file("script.res")); }
};
ResultLooks* result_looks = nullptr;
// The tick at which the local time passes midnight (UINT32_MAX: not in this session).
uint32_t midnight_at = UINT32_MAX;

// The generator of one of a seed's streams (mul and add tell them apart).
// Seeds are 64-bit; one below 2^32 draws what it always drew, a larger one
// is seeded from both halves, so that no two seeds share a stream.
testsupport::Mt32 seeded(uint64_t seed, uint32_t mul, uint32_t add) {
  if (seed <= UINT32_MAX) return testsupport::Mt32(static_cast<uint32_t>(seed) * mul + add);
  std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32), mul, add};
  return testsupport::Mt32(seq);
}

// What a session did that its clock's start cannot change: the bytes it
// sent and the session's tick of each, its screen, its report, its exit.
struct SessionPrint {
  std::string sent, screen, result;
  std::vector<uint32_t> ticks;
  int code = 0;
};

// One session of the seed; `far_from_wrap` moves its clock's start half the
// counter on, where the session cannot reach the wrap.
void run_session(uint64_t seed, bool far_from_wrap, SessionPrint& print) {
  SCOPED_TRACE("seed " + std::to_string(seed) + (far_from_wrap ? ", far from the wrap" : ""));
  testsupport::Mt32 rng = seeded(seed, 1, 0);
  FarEnd far;
  far.rng = seeded(seed, 7919, 1);
  far.content_size = 1 + rng() % 5000;
  far_end = &far;

  // The session directory lives in a parent of its own, so that anything
  // written beside it shows.
  std::string parent = (std::filesystem::temp_directory_path() / "srsoak.XXXXXX").string();
  ASSERT_NE(mkdtemp(parent.data()), nullptr);
  const std::string saved_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  setenv("TMPDIR", parent.c_str(), 1);
  std::set<std::string> before;
  {
    testsupport::ScratchDir dir;
    if (saved_tmpdir.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    before = listing(parent);

    bool moves_files = false;
    std::string script = draw_script(rng, moves_files);
    // Sessions of transfers for some seeds, drawn apart: dialled and logged
    // in, with uploads and downloads among the lines.
    testsupport::Mt32 rich_rng = seeded(seed, 2147483629, 17);
    if (rich_rng() % 100 < 50) {
      far.rich = true;
      ++tally.rich_sessions;
      far.content_size = 900 + rich_rng() % 4100;  // 1024-byte blocks for most
      static const char* const kTransfers[] = {"x big.bin put \"big\" into list",
                                               "x up.bin put \"up\" into list",
                                               "y data.bin A file",
                                               "y  ",
                                               "w MAIL>",
                                               "s scan"};
      std::string lines = "l  ATDT5551212\nl  \n";
      for (int i = 0, n = 2 + static_cast<int>(rich_rng() % 4); i < n; ++i)
        lines += std::string(kTransfers[rich_rng() % std::size(kTransfers)]) + "\n";
      script = lines + script;
      moves_files = true;
    }
    write_file("script.bed", script);
    write_file("msg.txt",
               "A short message.\r\n.\r\nAnd a line long enough to wrap at the width of "
               "the text entry of the service, made of short words.\r\nBye\r\n");
    std::string binary;
    for (int i = 0; i < 700; ++i) binary.push_back(static_cast<char>(i * 13));
    write_file("up.bin", binary);
    std::string big;  // more than 896 bytes: the 1K sender sends 1024-byte blocks
    for (int i = 0; i < 3000; ++i) big.push_back(static_cast<char>(i * 7 + i / 256));
    write_file("big.bin", big);
    mkdir("adir", 0755);                             // opens, but cannot be read
    EXPECT_EQ(0, symlink("/dev/full", "full.txt"));  // a capture write that fails

    // The session starts wherever the tick counter is; some a few thousand
    // ticks before its 32-bit wrap, which then comes in mid-session: while
    // dialling, in a wait or in a transfer.
    testsupport::Mt32 clock_rng = seeded(seed, 69069, 43);
    const uint32_t clock_draw = clock_rng() % 100;
    if (clock_draw < 20)
      base_tick = 0u - (1 + clock_rng() % (clock_draw < 7 ? 300 : 6000));
    else
      base_tick = clock_rng();
    if (far_from_wrap) base_tick += 0x8000'0000u;
    if (std::getenv("SOAK_TRACE") != nullptr) std::printf("  clock from tick %u\n", base_tick);
    sim::reset();
    sim::set_clock(base_tick);
    sim::set_tick_limit(kTickBound);
    ResultLooks looks;
    result_looks = &looks;
    sim::set_peer([](const sim::PeerEvent& e) {
      const uint32_t now = since_start(e.now);
      if (e.kind == sim::PeerEvent::byte && net_hop != nullptr) {
        for (const char b : net_hop->up(e.value))
          far_end->from_program(now, static_cast<uint8_t>(b));
      } else if (e.kind == sim::PeerEvent::byte) {
        far_end->from_program(now, e.value);
      } else {
        if (net_hop != nullptr) net_hop->on_tick(now);
        far_end->on_tick(now);
      }
      far_end->flush(now);
      if (e.kind == sim::PeerEvent::tick && now % 97 == 0) result_looks->look();
      // The counter wrapped: where the session was.
      if (e.kind == sim::PeerEvent::tick && e.now == 0 && now != 0) {
        ++tally.wraps;
        const FarEnd& f = *far_end;
        if (!f.connected)
          ++tally.wraps_dialling;
        else if (f.tx == FarEnd::sending || f.tx == FarEnd::eot || f.up != FarEnd::up_idle)
          ++tally.wraps_in_transfer;
      }
      if (stop_requested() != 0) result_looks->first_stop = std::min(result_looks->first_stop, now);
      if (e.kind == sim::PeerEvent::tick && now >= midnight_at) {
        sim::set_local_time(0, 0);
        midnight_at = UINT32_MAX;
      }
    });
    if (rng() % 100 < 30) {
      far.carrier_lost = true;
      far.carrier_lost_at = 200 + rng() % 20000;
      session_at(far.carrier_lost_at, sim::carrier(false));
      ++tally.carrier_drops;
    }
    if (rng() % 100 < 20) {
      const uint32_t t = 100 + rng() % 20000;
      session_at(t, sim::cts(false));
      session_at(t + 40 + rng() % 200, sim::cts(true));
    }
    if (rng() % 100 < 15) {
      const uint32_t t = 100 + rng() % 20000;
      session_at(t, sim::xoff(true));
      session_at(t + 40 + rng() % 200, sim::xoff(false));
    }
    if (rng() % 100 < 10) {
      const uint32_t t = 100 + rng() % 20000;
      session_at(t, sim::hold_tx(true));
      session_at(t + 40 + rng() % 400, sim::hold_tx(false));
    }
    // Holds of 10 to 90 seconds: at random moments, and one in the middle of
    // an upload (at a frame byte) or a download (as a block goes).
    for (int kind = 1; kind <= 3; ++kind) {
      if (rng() % 100 < 8) {
        const uint32_t t = 100 + rng() % 30000;
        session_at(t, hold_action(kind, true));
        session_at(t + 180 + rng() % 1441, hold_action(kind, false));
        ++tally.long_holds[kind];
      }
    }
    if (rng() % 100 < 60) {
      far.hold.kind = 1 + static_cast<int>(rng() % 3);
      far.hold.upload = rng() % 100 < 75;
      far.hold.at = far.hold.upload ? 1 + rng() % 1200 : 1 + rng() % 6;
      far.hold.ticks = 180 + rng() % 1441;
    }
    if (rng() % 100 < 20) session_key_at(100 + rng() % 30000, (rng() & 1) ? 27 : '\'');
    // Stop requests: at a random moment, or while a text is being typed in.
    if (rng() % 100 < 20) session_at(100 + rng() % 30000, sim::stop_request());
    if (rng() % 100 < 30) sim::always("A short message.\r", sim::stop_request(), rng() % 40);
    if (rng() % 100 < 10) session_key_at(100 + rng() % 30000, 24);
    session_at(kUserGivesUp, sim::carrier(false));
    for (int i = 0; i < 4; ++i) {
      session_key_at(kUserGivesUp, 27);
      session_key_at(kUserGivesUp, 24);
    }

    // A network line for some seeds, drawn apart so the others stay as they were.
    testsupport::Mt32 net_rng = seeded(seed, 104729, 3);
    NetHop hop;
    if (net_rng() % 100 < 40) {
      hop.rng = seeded(seed, 15485863, 5);
      const int cuts[] = {1, 1, 3, 17, 4096};
      hop.cut = cuts[net_rng() % 5];
      hop.commands_percent = static_cast<int>(net_rng() % 30);
      if (net_rng() % 100 < 30) hop.flood_drop_at = 200 + net_rng() % 20000;
      if (net_rng() % 100 < 60) {
        if (net_rng() % 2 == 0)
          hop.close_at_block = 1 + static_cast<int>(net_rng() % 4);
        else
          hop.close_at_byte = 1 + net_rng() % 1500;
      }
      net_hop = &hop;
      hop.start();
      ++tally.net_sessions;
      tally.net_cuts_of_one += hop.cut == 1;
    }

    // Byte-level noise both ways for some seeds, drawn apart as well.
    testsupport::Mt32 noise_rng = seeded(seed, 16807, 9);
    far.down.rng = seeded(seed, 48271, 11);
    far.up_noise.rng = seeded(seed, 69621, 13);
    if (noise_rng() % 100 < 50) {
      static const uint32_t kSpans[] = {150, 600, 3000};
      far.down.start(kSpans[noise_rng() % 3]);
      far.up_noise.start(kSpans[noise_rng() % 3]);
      ++tally.noisy_sessions;
    }

    // A write fault on one output file for some seeds, drawn apart: a full
    // disk, the file-size limit or a failing device, at a drawn byte.
    testsupport::Mt32 storage_rng = seeded(seed, 2246822519u, 21);
    namespace sf = storage_faults;
    sf::Fault fault;
    // Fewer in sessions of transfers, whose other faults a stopped session
    // would cut short; there most hit the download.
    const bool faulty_disk = storage_rng() % 100 < (far.rich ? 40 : 60);
    if (faulty_disk) {
      // The file is one the session writes: mail.tmp only where new mail
      // is fetched; a forum read or a download added right after the login.
      testsupport::Mt32 peek = rng;
      const bool fetches_mail = peek() % 4 == 1 && script.find("l  \n") != std::string::npos;
      std::vector<sf::File> candidates = {sf::session_log, sf::result_script, sf::forum_capture};
      if (far.rich)
        candidates.insert(candidates.end(), {sf::forum_capture, sf::download_target,
                                             sf::download_target, sf::download_target});
      if (fetches_mail) candidates.insert(candidates.end(), 3, sf::mail_capture);
      fault.file = candidates[storage_rng() % candidates.size()];
      fault.kind = static_cast<sf::Kind>(storage_rng() % sf::kinds);
      // Early, in the middle, or late in what the file takes.
      static const uint32_t kSpans[] = {32, 512, 4096};
      const uint32_t span = kSpans[storage_rng() % std::size(kSpans)];
      fault.at = storage_rng() % (fault.file == sf::download_target ? span / 2 : span);
      const char* added = nullptr;
      if (fault.file == sf::forum_capture) added = "f forum frm.txt 50\n";
      if (fault.file == sf::download_target) added = "y data.bin A file\n";
      if (added != nullptr) {
        const std::string login = "l  ATDT5551212\nl  \n";
        script = script.rfind(login, 0) == 0 ? login + added + script.substr(login.size())
                                             : login + added + script;
        moves_files = moves_files || fault.file == sf::download_target;
        write_file("script.bed", script);
      }
      sf::arm(fault, std::filesystem::canonical(parent).string());
    }

    // Real timing for some seeds, drawn apart: the line's rate out of the
    // program (300 to 19200 bit/s), a CONNECT at another speed, late answers.
    testsupport::Mt32 timing_rng = seeded(seed, 40503, 23);
    far.timing_rng = seeded(seed, 40503, 29);
    if (timing_rng() % 100 < 40) {
      far.timing = true;
      if (timing_rng() % 100 < 50) {
        static const int kBytesPerTick[] = {2, 7, 13, 27, 53, 105};  // at 18.2 ticks a second
        sim::set_tx_rate(kBytesPerTick[timing_rng() % std::size(kBytesPerTick)]);
        ++tally.slow_lines;
      }
    }
    // The carrier flickers (a tick to under half a second) or drops for 2 to
    // 35 s and comes back, up to four times, in some sessions, on a stream
    // of its own. Nothing sets a time the carrier must be gone to count as
    // lost: a look that finds it down finds it lost.
    // Fewer in sessions that can complete (their script has an e line): the
    // minimum of those completed is close.
    testsupport::Mt32 carrier_rng = seeded(seed, 40503, 37);
    const bool can_complete = script.find("e  \n") != std::string::npos;
    if (carrier_rng() % 100 < (can_complete ? 6 : 30)) {
      uint32_t t = 100;
      for (int i = 0, n = 1 + static_cast<int>(carrier_rng() % 4); i < n; ++i) {
        t += 1 + carrier_rng() % 8000;
        const bool flicker = carrier_rng() % 100 < 60;
        const uint32_t gap = flicker ? 1 + carrier_rng() % 8 : 36 + carrier_rng() % 600;
        far.carrier_gaps.emplace_back(t, t + gap);
        ++(flicker ? tally.carrier_flickers : tally.carrier_comebacks);
        t += gap;
      }
    }
    // A service that echoes what is typed, in some sessions, on a stream of
    // its own; now and then the script types a prompt's text itself just
    // before it waits for that prompt, whose echo must not pass for it: the
    // wait goes on to the service's own prompt, or fails. Fewer in sessions
    // of transfers, and in those that can complete, whose minimums are close.
    testsupport::Mt32 echo_rng = seeded(seed, 40503, 41);
    if (echo_rng() % 100 < (far.rich ? 4 : 25)) {
      far.echo = true;
      ++tally.echo_sessions;
      if (echo_rng() % 100 < 85 && !far.rich && script.find("e  \n") == std::string::npos) {
        static const char* const kTyped[] = {"s Subject: memo\na Subject: Hi there\n",
                                             "s To: bob\na To: bob\n",
                                             "s Name? First\nw Name? , First\n"};
        const std::string login = "l  ATDT5551212\nl  \n";
        const std::string typed = kTyped[echo_rng() % std::size(kTyped)];
        script = script.rfind(login, 0) == 0 ? login + typed + script.substr(login.size())
                                             : typed + script;
        write_file("script.bed", script);
        ++tally.prompts_typed;
      }
    }
    // The local clock passes midnight during some sessions, on a stream of its
    // own: logger lines then go from 11:59 to 12:00 on their 12-hour clock.
    testsupport::Mt32 midnight_rng = seeded(seed, 40503, 31);
    midnight_at = UINT32_MAX;
    const bool crossed_midnight = midnight_rng() % 100 < 20;
    if (crossed_midnight) {
      sim::set_local_time(23, 59);
      midnight_at = 100 + midnight_rng() % 20000;
      ++tally.midnights;
    }

    const int mode = static_cast<int>(rng() % 4);
    far.kit = mode >= 2;
    // What the program tells a person (standard error), kept when the
    // carrier comes and goes: it must say when the carrier stopped the session.
    const bool keep_stderr = !far.carrier_gaps.empty();
    int saved_stderr = -1;
    if (keep_stderr) {
      std::fflush(stderr);
      saved_stderr = dup(2);
      const int fd = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        dup2(fd, 2);
        close(fd);
      }
    }
    const int code = testsupport::run_sessionrun(testsupport::front_end_args(mode, 1));
    std::string told;
    if (keep_stderr) {
      std::fflush(stderr);
      dup2(saved_stderr, 2);
      close(saved_stderr);
      told = read_file("stderr.txt");
      unlink("stderr.txt");
    }
    const sf::Outcome storage = faulty_disk ? sf::disarm() : sf::Outcome{};
    if (storage.fired) ++tally.storage_hits[fault.file][fault.kind];
    sim::set_peer(nullptr);
    midnight_at = UINT32_MAX;
    far_end = nullptr;
    result_looks = nullptr;
    net_hop = nullptr;
    tally.net_commands += hop.commands;
    tally.net_floods += hop.floods;
    tally.net_iac_in_data += hop.iac_in_data;
    tally.net_flood_drops += hop.flood_drop_at != UINT32_MAX && hop.carrier_dropped;
    tally.net_closes_in_download += far.closes_in_download;
    tally.net_closes_in_upload += far.closes_in_upload;

    ++tally.sessions;
    for (int k = 0; k < LineNoise::kinds; ++k) {
      tally.noise_down[k] += far.down.events[k];
      tally.noise_up[k] += far.up_noise.events[k];
    }
    tally.held_losses += far.up_noise.held_losses;
    tally.far_chance_matches += far.far_chance_matches;
    tally.text_noise += far.text_noise;
    tally.other_speeds += far.other_speeds;
    tally.late_connects += far.late_connects;
    tally.late_oks += far.late_oks;
    tally.late_acks += far.late_acks;
    tally.echoed += far.echoed;

    // The program answered no prompt before the service asked it: an echo
    // of its own typing is no prompt.
    EXPECT_EQ(far.unasked, "") << script;
    tally.storage_faults += script.find("full.txt") != std::string::npos;
    for (int i = 0; i < 4; ++i) tally.blocks_taken[i / 2][i % 2] += far.blocks_taken[i / 2][i % 2];
    tally.holds_in_download += far.holds_in_download;
    tally.holds_in_kit_upload += far.holds_in_kit_upload;
    tally.holds_in_1k_upload += far.holds_in_1k_upload;
    tally.stray_downloads += far.stray_downloads;
    tally.stray_uploads += far.stray_uploads;
    tally.online += session.online;
    tally.completed += session.completed;
    if (since_start(sim::now()) < 2000) ++tally.aborted_early;

    // The program ends, within its bound, with exit code 0.
    EXPECT_EQ(code, 0) << script;
    EXPECT_LT(since_start(sim::now()), kTickBound);

    // A failed write to script.res goes unnoticed; what reached the file is
    // what the program wrote, up to the drawn byte, or on a full disk up to
    // the room it had reserved. The checks below read what it wrote.
    const std::string written = read_file("script.res");
    const bool res_hit = storage.fired && fault.file == sf::result_script;
    const std::string res = res_hit ? storage.result_meant : written;
    if (res_hit) {
      const off_t room =
          fault.kind == sf::no_space ? std::max(fault.at, storage.result_room) : fault.at;
      EXPECT_EQ(written, res.substr(0, std::min(static_cast<std::size_t>(room), res.size())))
          << sf::kind_name(fault.kind) << " at " << fault.at;
    }
    // A write to a capture that fails stops the session, and so does a
    // download whose target fails.
    if (storage.fired && fault.file != sf::result_script) {
      EXPECT_EQ(session.completed, 0) << sf::file_name(fault.file) << " " << script;
      EXPECT_LT(sim::now() - storage.fired_at, kStopBound) << sf::file_name(fault.file);
    }

    // script.res ends with exactly one feedback line, and it is the right one.
    const std::string ok = "put \"OK,\" into feedback\r\n";
    const std::string aborted = "put \"aborted,\" into feedback\r\n";
    const std::string& expected = session.completed ? ok : aborted;
    ASSERT_GE(res.size(), expected.size()) << script;
    EXPECT_EQ(res.substr(res.size() - expected.size()), expected) << script;
    std::size_t feedback_lines = 0;
    for (const std::string* f : {&ok, &aborted})
      for (std::size_t at = 0; (at = res.find(*f, at)) != std::string::npos; at += f->size())
        ++feedback_lines;
    EXPECT_EQ(feedback_lines, 1u) << res;

    // A logger line shows the local time on a 12-hour clock: 12:00 (noon, or
    // midnight once passed), 11:59 only before midnight comes.
    bool past_midnight = false;
    for (std::size_t at = 0; (at = res.find("logger \"", at)) != std::string::npos; ++at) {
      const std::string time = res.substr(at + 8, 6);
      if (time == "12:00 ") {
        past_midnight = true;
      } else {
        EXPECT_TRUE(time == "11:59 " && crossed_midnight && !past_midnight) << res;
      }
    }

    // A carrier that comes and goes: a look that found it down stopped the
    // session, which says so and ends as aborted; a transfer that found it
    // down failed (the file checks below); and a call whose carrier is up
    // at the end is hung up.
    if (told.find("carrier lost (the modem or the far end hung up)") != std::string::npos) {
      ++tally.carrier_stops;
      EXPECT_EQ(session.completed, 0) << told;
    }
    if (!far.carrier_gaps.empty())
      tally.transfers_carrier_lost += told.find("Carrier lost") != std::string::npos;
    {
      // (The hang-up looks at the carrier shortly before the end; a
      // carrier back after that look found no call to end.)
      bool up = true, up_long = true, hung_up = false;
      std::string lines;  // the modem lines' story, for the message
      for (const sim::Event& e : sim::events()) {
        if (e.what == "carrier 0") up = up_long = false;
        if (e.what == "carrier 1") {
          up = true;
          up_long = static_cast<int32_t>(sim::now() - e.tick) >= 200;
          hung_up = false;
        }
        hung_up |= e.what == "DTR 0";
        if (e.what.rfind("carrier", 0) == 0 || e.what.rfind("DTR", 0) == 0)
          lines += std::to_string(since_start(e.tick)) + " " + e.what + "\n";
      }
      EXPECT_TRUE(!(up && up_long) || hung_up)
          << "the call is still up at the end, tick " << since_start(sim::now()) << "\n"
          << lines << told << script;
    }

    // No line of 80 characters or more reaches the line, not even cut.
    EXPECT_EQ(sim::sent().find(std::string(20, 'L')), std::string::npos) << script;

    // Every statement reached the file whole as it was made: whatever a look
    // in the middle of the session saw is where the file begins, in whole
    // lines, and every line is a statement.
    for (const std::string& seen : looks.seen) {
      EXPECT_EQ(res.compare(0, seen.size(), seen), 0) << seen;
      if (res_hit && seen.size() == written.size() && written.size() < res.size()) continue;
      EXPECT_TRUE(seen.empty() ||
                  (seen.size() >= 2 && seen.compare(seen.size() - 2, 2, "\r\n") == 0))
          << seen;
    }
    for (std::size_t at = 0, end; (end = res.find("\r\n", at)) != std::string::npos; at = end + 2) {
      EXPECT_TRUE(is_statement(res.substr(at, end - at))) << res.substr(at, end - at);
    }

    // A stop request ends the session soon (its feedback is checked above),
    // inside a file transfer too.
    if (looks.first_stop != UINT32_MAX) {
      ++tally.stopped;
      EXPECT_LT(since_start(sim::now()) - looks.first_stop, kStopBound) << script;
    }

    // Session.TMP holds the stored characters the far end sent, in order:
    // all of them up to where reading stopped when no transfer or upload took
    // bytes off the line in between, and no hang-up between two dials showed
    // waiting bytes on the screen only (as a hang-up does).
    // A Session.TMP that a write fault cut is read up to its last whole line.
    std::string session_log = read_file("Session.TMP");
    if (storage.fired && (fault.file == sf::session_log || fault.kind == sf::no_space))
      session_log.resize(
          session_log.rfind("\r\n") == std::string::npos ? 0 : session_log.rfind("\r\n") + 2);
    const std::string recorded = recorded_characters(session_log);
    const std::string sent = stored_characters(far.far_log);
    std::size_t dials = 0;
    for (std::size_t at = 0; (at = sim::sent().find("ATD", at)) != std::string::npos; at += 3)
      ++dials;
    if (!moves_files && dials < 2) {
      EXPECT_TRUE(begins_with(sent, recorded)) << script;
    } else {
      EXPECT_TRUE(is_subsequence(recorded, sent)) << script;
    }

    // A received file holds only whole, correct blocks; one that the last
    // statement naming it says was received holds the whole file. Every
    // received file is named in a statement.
    for (const auto& e : std::filesystem::directory_iterator(".")) {
      const std::string name = e.path().filename();
      if (name != "data.bin" && name.rfind("SAV", 0) != 0) continue;
      const std::string data = read_file(name);
      if (!data.empty()) ++tally.downloads;
      EXPECT_EQ(data.size() % 128, 0u) << name;
      const std::size_t received = res.rfind("put \"Received as " + name + "\"");
      const std::size_t failed = res.rfind("Put the time & \"" + name + " Failed,\"");
      EXPECT_TRUE(received != std::string::npos || failed != std::string::npos) << name << res;
      if (received != std::string::npos && (failed == std::string::npos || failed < received)) {
        ++tally.downloads_whole;
        EXPECT_GE(data.size(), far.content_size) << name;
        EXPECT_LT(data.size() - std::min(data.size(), far.content_size), 128u) << name;
      } else {
        ++tally.downloads_failed;
      }
      for (std::size_t i = 0; i < data.size(); ++i) {
        const uint8_t want = i < far.content_size ? pattern_byte(i) : 26;
        if (static_cast<uint8_t>(data[i]) != want) {
          ADD_FAILURE() << name << " differs at byte " << i;
          break;
        }
      }
    }

    // Every upload ends with its statement, and one the program reports sent
    // reached the far end whole (counted against the uploads the far end took
    // whole, which must each be the file byte for byte).
    const std::pair<const char*, const std::string*> kUploads[] = {
        {"put \"up\" into list", &binary}, {"put \"big\" into list", &big}, {"note", nullptr}};
    const std::string message = read_file("msg.txt");
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = res.find("\r\n", at)) != std::string::npos; at = end + 2)
      lines.push_back(res.substr(at, end - at));
    for (const auto& [statement, file] : kUploads) {
      const std::string& content = file != nullptr ? *file : message;
      int reported = 0;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != statement) continue;
        const bool ends = i + 1 < lines.size() && (lines[i + 1] == "logstat \"Sent\"" ||
                                                   lines[i + 1] == "logstat \"Failed\"");
        EXPECT_TRUE(ends) << statement << "\n" << res;
        if (ends && lines[i + 1] == "logstat \"Sent\"") ++reported;
        if (ends && lines[i + 1] == "logstat \"Failed\"") ++tally.uploads_failed;
        ++(far.kit ? tally.kit_uploads_tried : tally.uploads_1k_tried);
      }
      const auto took =
          std::count_if(far.uploads.begin(), far.uploads.end(),
                        [&](const std::string& u) { return is_file_sent(u, content); });
      EXPECT_LE(reported, took) << statement << "\n" << res;
      tally.uploads_sent += reported;
    }
    for (const std::string& u : far.uploads) {
      ++tally.uploads;
      EXPECT_TRUE(is_file_sent(u, binary) || is_file_sent(u, big) || is_file_sent(u, message))
          << "an upload of " << u.size()
          << " bytes is none of the files; it differs from big.bin at "
          << std::mismatch(u.begin(), u.end(), big.begin(), big.end()).first - u.begin() << " "
          << int(static_cast<uint8_t>(u[0])) << " " << int(static_cast<uint8_t>(u[1])) << " "
          << int(static_cast<uint8_t>(big[0])) << " " << int(static_cast<uint8_t>(big[1])) << " "
          << int(static_cast<uint8_t>(big[2])) << " " << int(static_cast<uint8_t>(u[2]));
    }

    // No block went out twice without a NAK or a time-out between.
    check_repeats(far);
    if (std::getenv("SOAK_TRACE") != nullptr) print_transfers(far);

    // Nothing outside the session directory is touched.
    EXPECT_EQ(listing(parent), before);

    print.sent = sim::sent();
    print.screen = sim::screen();
    print.result = written;
    print.ticks.clear();
    for (const uint32_t t : sim::sent_ticks()) print.ticks.push_back(since_start(t));
    print.code = code;
  }
  std::error_code ec;
  std::filesystem::remove_all(parent, ec);
}

// Where two records first differ, for a message ("" if they do not).
template <typename Record>
std::string first_difference(const Record& a, const Record& b) {
  const auto [i, j] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (i == a.end() && j == b.end()) return "";
  return "they differ at " + std::to_string(i - a.begin()) + " of " + std::to_string(a.size()) +
         " and " + std::to_string(b.size());
}

void run_seed(uint64_t seed) {
  const int wraps = tally.wraps;
  SessionPrint print;
  run_session(seed, false, print);
  if (tally.wraps == wraps || ::testing::Test::HasFailure()) return;
  // The wrap changes nothing: the session run again, its clock far from the
  // wrap, sends the same bytes at the same ticks of the session, shows and
  // reports the same (its tallies are counted once).
  const Tally counted = tally;
  SessionPrint again;
  run_session(seed, true, again);
  tally = counted;
  SCOPED_TRACE("seed " + std::to_string(seed) + " across the tick wrap and far from it");
  EXPECT_EQ(print.code, again.code);
  EXPECT_EQ(first_difference(print.sent, again.sent), "") << "bytes sent";
  EXPECT_EQ(first_difference(print.ticks, again.ticks), "") << "ticks of the bytes sent";
  EXPECT_EQ(first_difference(print.screen, again.screen), "") << "screen";
  EXPECT_EQ(print.result, again.result);
}

// A seed or a count from the environment: a whole 64-bit number, or the
// fallback when unset. Anything else is a mistake worth saying.
uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0' || *v == '-') {
    ADD_FAILURE() << name << "=" << v << " is not a 64-bit number";
    return fallback;
  }
  return n;
}

TEST(Soak, SeededSessionsKeepTheirInvariants) {
  if (std::getenv("SOAK_SEED") != nullptr) {
    const uint64_t seed = env_number("SOAK_SEED", 0);
    if (!HasFailure()) run_seed(seed);
    return;
  }
  const uint64_t first = env_number("SOAK_FIRST", 1);
  const uint64_t count = env_number("SOAK_COUNT", 400);
  if (HasFailure()) return;
  std::printf("soak: seeds %" PRIu64 " to %" PRIu64 "\n", first, first + count - 1);
  for (uint64_t seed = first; seed - first < count; ++seed) {
    run_seed(seed);
    if (HasFailure()) {
      std::printf("soak: seed %" PRIu64 " failed; replay with SOAK_SEED=%" PRIu64 "\n", seed, seed);
      break;
    }
  }
  std::printf(
      "soak: %d sessions, %d online, %d completed, %d with a download, %d ended early, "
      "%d stopped by request\n",
      tally.sessions, tally.online, tally.completed, tally.downloads, tally.aborted_early,
      tally.stopped);
  std::printf(
      "soak: holds of 10 to 90 s at random moments: %d CTS, %d sending held, %d XOFF; "
      "in a transfer: %d in a download, %d in a kit upload, %d in a 1K upload\n",
      tally.long_holds[1], tally.long_holds[2], tally.long_holds[3], tally.holds_in_download,
      tally.holds_in_kit_upload, tally.holds_in_1k_upload);
  std::printf(
      "soak: stray bytes before %d first download blocks, around %d upload start "
      "characters\n",
      tally.stray_downloads, tally.stray_uploads);
  std::printf(
      "soak: %d sessions over a network line (%d read byte by byte): %d telnet commands amid "
      "the data, %d modem-state floods, %d IAC doubled in data; %d carrier drops behind a "
      "flood, %d closes in a download, %d in an upload\n",
      tally.net_sessions, tally.net_cuts_of_one, tally.net_commands, tally.net_floods,
      tally.net_iac_in_data, tally.net_flood_drops, tally.net_closes_in_download,
      tally.net_closes_in_upload);
  std::printf(
      "soak: %d sessions with noise; to the program %d lost, %d extra, %d doubled, %d hit, %d "
      "framing bytes hit, %d line-state errors; from it %d lost, %d extra, %d doubled, %d hit, %d "
      "framing bytes hit, %d line-state errors; %d lost at a hold; %d upload frames the far end "
      "refused for a chance match\n",
      tally.noisy_sessions, tally.noise_down[0], tally.noise_down[1], tally.noise_down[2],
      tally.noise_down[3], tally.noise_down[4], tally.noise_down[5], tally.noise_up[0],
      tally.noise_up[1], tally.noise_up[2], tally.noise_up[3], tally.noise_up[4], tally.noise_up[5],
      tally.held_losses, tally.far_chance_matches);
  std::printf("soak: uploads begun: %d with the kit's sender, %d with the 1K sender\n",
              tally.kit_uploads_tried, tally.uploads_1k_tried);
  std::printf(
      "soak: %d downloads received whole; %d uploads taken whole, %d reported sent; "
      "%d blocks sent (%d of 1024 bytes, %d with the sum), %d of them again (%d after a "
      "time-out)\n",
      tally.downloads_whole, tally.uploads, tally.uploads_sent, tally.frames, tally.long_frames,
      tally.checksum_frames, tally.repeats, tally.repeats_after_time_out);
  const auto blocks = [](const int(&b)[2][2], int k, int c) { return b[k][c]; };
  std::printf(
      "soak: %d sessions of transfers; download blocks the program took: %d of 128 bytes with "
      "the sum, %d with CRC, %d of 1024 with the sum, %d with CRC; %d downloads failed, %d "
      "uploads failed; faults: %d replies with text noise, %d carrier drops, %d sessions with a "
      "capture that cannot be written\n",
      tally.rich_sessions, blocks(tally.blocks_taken, 0, 0), blocks(tally.blocks_taken, 0, 1),
      blocks(tally.blocks_taken, 1, 0), blocks(tally.blocks_taken, 1, 1), tally.downloads_failed,
      tally.uploads_failed, tally.text_noise, tally.carrier_drops, tally.storage_faults);
  std::printf(
      "soak: timing: %d lines slower than the program, %d CONNECTs at another speed, %d late "
      "CONNECTs, %d late \"Ok\"s, %d sessions across midnight, %d late ACKs; the carrier: %d "
      "flickers, %d drops that came back, %d sessions stopped for it, %d with a transfer that "
      "found it gone\n",
      tally.slow_lines, tally.other_speeds, tally.late_connects, tally.late_oks, tally.midnights,
      tally.late_acks, tally.carrier_flickers, tally.carrier_comebacks, tally.carrier_stops,
      tally.transfers_carrier_lost);
  std::printf(
      "soak: %d sessions across a tick wrap: %d before the dial was answered, %d in a "
      "transfer\n",
      tally.wraps, tally.wraps_dialling, tally.wraps_in_transfer);
  std::printf(
      "soak: %d sessions with a service that echoes, %d bytes echoed, %d with a prompt's text "
      "typed before its wait\n",
      tally.echo_sessions, tally.echoed, tally.prompts_typed);
  std::printf("soak: write faults that came (ENOSPC, EFBIG, EIO):");
  for (int f = 0; f < storage_faults::files; ++f)
    std::printf(" %s %d/%d/%d;", storage_faults::file_name(static_cast<storage_faults::File>(f)),
                tally.storage_hits[f][0], tally.storage_hits[f][1], tally.storage_hits[f][2]);
  std::printf("\n");

  // CI's fixed seeds prove their mix: every kind of transfer and fault was
  // exercised, well above nothing.
  if (std::getenv("SOAK_FIRST") == nullptr && std::getenv("SOAK_COUNT") == nullptr) {
    struct Minimum {
      const char* what;
      int seen;
      int least = 10;
    };
    const Minimum kMinimums[] = {
        {"sessions completed", tally.completed},
        {"downloads received whole", tally.downloads_whole},
        {"downloads failed", tally.downloads_failed},
        {"uploads reported sent", tally.uploads_sent},
        {"uploads failed", tally.uploads_failed},
        {"blocks sent with the sum", tally.checksum_frames},
        {"blocks sent with CRC", tally.frames - tally.checksum_frames},
        {"blocks of 1024 bytes sent", tally.long_frames},
        {"blocks of 128 bytes taken with the sum", blocks(tally.blocks_taken, 0, 0)},
        {"blocks of 128 bytes taken with CRC", blocks(tally.blocks_taken, 0, 1)},
        {"blocks of 1024 bytes taken with CRC", blocks(tally.blocks_taken, 1, 1), 5},
        {"blocks of 1024 bytes taken with the sum", blocks(tally.blocks_taken, 1, 0), 5},
        {"replies with text noise", tally.text_noise},
        {"carrier drops", tally.carrier_drops},
        {"sessions with noise", tally.noisy_sessions},
        {"line-state errors", tally.noise_down[LineNoise::line_state]},
        {"framing bytes hit", tally.noise_down[LineNoise::framing_hit]},
        {"bytes lost at a hold", tally.held_losses},
        {"sessions over a network line", tally.net_sessions},
        {"network closes in a transfer", tally.net_closes_in_download + tally.net_closes_in_upload,
         3},
        {"sessions with a capture that cannot be written", tally.storage_faults},
        {"lines slower than the program", tally.slow_lines},
        {"CONNECTs at another speed", tally.other_speeds},
        {"late CONNECTs", tally.late_connects},
        {"late \"Ok\"s", tally.late_oks, 3},
        {"sessions across midnight", tally.midnights},
        {"sessions across a tick wrap", tally.wraps},
        {"tick wraps before the dial was answered", tally.wraps_dialling, 5},
        {"tick wraps in a transfer", tally.wraps_in_transfer, 5},
        {"ACKs later than the sender waits", tally.late_acks},
        {"carrier flickers", tally.carrier_flickers},
        {"carrier drops that came back", tally.carrier_comebacks},
        {"sessions stopped for a lost carrier", tally.carrier_stops, 5},
        {"sessions with a service that echoes", tally.echo_sessions},
        {"bytes echoed", tally.echoed},
        {"prompts' texts typed before their waits", tally.prompts_typed, 5},
    };
    for (const Minimum& m : kMinimums) EXPECT_GE(m.seen, m.least) << m.what;
    // Each output file failed with each error, and every file often.
    for (int f = 0; f < storage_faults::files; ++f) {
      int hits = 0;
      for (int k = 0; k < storage_faults::kinds; ++k) {
        hits += tally.storage_hits[f][k];
        EXPECT_GE(tally.storage_hits[f][k], 1)
            << storage_faults::kind_name(static_cast<storage_faults::Kind>(k)) << " on "
            << storage_faults::file_name(static_cast<storage_faults::File>(f));
      }
      EXPECT_GE(hits, 5) << "write faults on "
                         << storage_faults::file_name(static_cast<storage_faults::File>(f));
    }
  }
}

}  // namespace
