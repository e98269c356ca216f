// SPDX-License-Identifier: MIT
// The telnet and COM-PORT-OPTION codec fed known bytes: what it answers,
// what data it passes on, and what it sends for each port setting.
#include "kits/serial/telnet_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// Feeds hand-written bytes to the telnet codec and the COM-PORT-OPTION client, with no socket, and
// compares what comes out. telnet_start queues the opening requests in the codec's out buffer, and
// out_of empties it, so tests call it first to see only later answers. decode returns the plain
// data and leaves sub-negotiations in the codec or collects them; comport_answer then applies them
// one by one to a ComPortClient. The peer must have agreed to option 44 before its
// sub-negotiations are kept.
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

Bytes out_of(TelnetCodec& c) {
  // Copied before telnet_consume_out drops the bytes. Several tests ignore the result and call
  // this just to clear the buffer.
  Bytes b(c.out, c.out + c.out_length);
  telnet_consume_out(c, c.out_length);
  return b;
}

// Decodes all of `in`, taking the sub-negotiations kept into `subs` as
// they fill the codec's slots (without `subs`, decoding stops there).
Bytes decode(TelnetCodec& c, const Bytes& in, std::vector<TelnetSub>* subs = nullptr) {
  // Decoding removes escapes and commands, so the input's length plus one is room enough.
  Bytes data(in.size() + 1);
  size_t stored = 0;
  // used starts at 1 only to enter the loop; telnet_decode then sets it to the input bytes it
  // took. A 0 means it could take no more, and the rest of the input is left undecoded.
  for (size_t at = 0, used = 1; at < in.size() && used > 0; at += used) {
    stored += telnet_decode(c, in.data() + at, in.size() - at, data.data() + stored, used);
    if (subs == nullptr) continue;
    TelnetSub taken[kTelnetSubSlots];
    // Emptying the slots on every pass lets the next telnet_decode go on where full slots stopped
    // it.
    const size_t n = telnet_take_subs(c, taken, kTelnetSubSlots);
    subs->insert(subs->end(), taken, taken + n);
  }
  data.resize(stored);
  return data;
}

TEST(TelnetCodec, OpeningRequests) {
  TelnetCodec c;
  telnet_start(c, TelnetRole::client_telnet);
  EXPECT_EQ(out_of(c), (Bytes{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3}));
  // Starting a used codec again clears what it had agreed or asked, so the full set of requests is
  // queued once more.
  telnet_start(c, TelnetRole::client_rfc2217);
  EXPECT_EQ(out_of(c), (Bytes{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 44}));
}

// One exchange after the opening requests: the peer's bytes, then all the codec must send back and
// all the data it must pass on. Empty means nothing at all.
struct NegotiationCase {
  const char* what;
  TelnetRole role;
  Bytes from_peer;
  Bytes answer;
  Bytes data;
};

// In the ser2net row, the DO and WILL for options 0, 3 and 44 only settle our own requests. WILL 1
// is new and gets DO 1, while DONT 1 asks for a state that already holds, so the answer is three
// bytes long.
TEST(TelnetCodec, AnswersEachRequestOnce) {
  const TelnetRole cl = TelnetRole::client_telnet;
  const TelnetRole rfc = TelnetRole::client_rfc2217;
  const TelnetRole sv = TelnetRole::server;
  const NegotiationCase cases[] = {
      // Answers to our own requests are not answered again.
      {"peer agrees to all", cl, {IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3}, {}, {}},
      {"peer refuses binary", cl, {IAC, DONT, 0, IAC, WONT, 0}, {}, {}},
      // ser2net's greeting: ECHO from the server is taken, DONT ECHO needs nothing.
      {"ser2net greeting",
       rfc,
       {IAC, WILL, 3,  IAC, DO,  3,    IAC, WILL, 1,  IAC, DONT,
        1,   IAC,  DO, 0,   IAC, WILL, 0,   IAC,  DO, 44},
       {IAC, DO, 1},
       {}},
      {"a repeated request is not answered",
       cl,
       {IAC, DO, 3, IAC, DO, 3, IAC, WILL, 1, IAC, WILL, 1},
       {IAC, DO, 1},
       {}},
      {"we never echo", cl, {IAC, DO, 1}, {IAC, WONT, 1}, {}},
      {"unknown options refused",
       cl,
       {IAC, DO, 24, IAC, WILL, 31},
       {IAC, WONT, 24, IAC, DONT, 31},
       {}},
      {"com port only for rfc2217", cl, {IAC, DO, 44}, {IAC, WONT, 44}, {}},
      {"the server refuses com port",
       sv,
       {IAC, WILL, 44, IAC, WILL, 1},
       {IAC, DONT, 44, IAC, DONT, 1},
       {}},
      {"switched off after agreeing",
       cl,
       {IAC, DO, 0, IAC, DONT, 0, IAC, DONT, 0},
       {IAC, WONT, 0},
       {}},
      {"IAC IAC is one data byte",
       cl,
       {'a', IAC, IAC, 'b', IAC, IAC, IAC, IAC},
       {},
       {'a', 255, 'b', 255, 255}},
      {"commands amid data",
       cl,
       {'x', IAC, 241, 'y', IAC, DO, 24, 'z'},
       {IAC, WONT, 24},
       {'x', 'y', 'z'}},
      {"CR NUL outside binary is CR",
       cl,
       {'a', '\r', 0, 'b', '\r', '\n', 0},
       {},
       {'a', '\r', 'b', '\r', '\n', 0}},
      {"CR NUL in binary stays", cl, {IAC, WILL, 0, '\r', 0}, {}, {'\r', 0}},
  };
  for (const NegotiationCase& k : cases) {
    // Option states last as long as the codec, so each case needs a fresh one.
    TelnetCodec c;
    telnet_start(c, k.role);
    out_of(c);
    EXPECT_EQ(decode(c, k.from_peer), k.data) << k.what;
    // Checked after decode, because decoding is what queues the answers.
    EXPECT_EQ(out_of(c), k.answer) << k.what;
  }
}

TEST(TelnetCodec, CommandsSplitAcrossReads) {
  TelnetCodec c;
  telnet_start(c, TelnetRole::client_rfc2217);
  out_of(c);
  // DO 44 has to come before the sub-negotiation, or the codec would count it as unagreed and not
  // keep it.
  const Bytes stream{'a', IAC, IAC,  '\r', 0,  IAC, DO, 44, IAC, SB,
                     44,  107, 0x80, IAC,  SE, IAC, DO, 24, 'b'};
  Bytes data;
  // One byte per call puts a break inside every escape, command and sub-negotiation, so the codec
  // must carry its state from call to call.
  for (const uint8_t b : stream) {
    const Bytes one = decode(c, Bytes{b});
    data.insert(data.end(), one.begin(), one.end());
  }
  // Of the 19 bytes sent four are data: IAC IAC gives 255 and CR NUL gives CR.
  EXPECT_EQ(data, (Bytes{'a', 255, '\r', 'b'}));
  // DO 44 agrees to our opening WILL 44 and gets no answer; only the unknown option 24 does.
  EXPECT_EQ(out_of(c), (Bytes{IAC, WONT, 24}));
  TelnetSub subs[4];
  ASSERT_EQ(telnet_take_subs(c, subs, 4), 1u);
  EXPECT_EQ(subs[0].option, 44);
  EXPECT_EQ(Bytes(subs[0].bytes, subs[0].bytes + subs[0].length), (Bytes{107, 0x80}));
}

TEST(TelnetCodec, EncodesData) {
  TelnetCodec c;
  telnet_start(c, TelnetRole::client_telnet);
  out_of(c);
  const Bytes data{'A', 255, '\r', 'B', '\r', '\n', 0x18, '\r'};
  uint8_t out[32];
  size_t taken = 0;
  size_t n = telnet_encode(c, data.data(), data.size(), out, sizeof out, taken);
  EXPECT_EQ(taken, data.size());
  // Eight bytes become eleven: 255 is doubled and two CRs get a NUL. The CR before LF goes alone,
  // while the last one gets its NUL at once, as no later byte is waited for.
  EXPECT_EQ(Bytes(out, out + n), (Bytes{'A', 255, 255, '\r', 0, 'B', '\r', '\n', 0x18, '\r', 0}));
  decode(c, {IAC, DO, 0});  // our direction binary: CR goes as it is
  n = telnet_encode(c, data.data(), data.size(), out, sizeof out, taken);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{'A', 255, 255, '\r', 'B', '\r', '\n', 0x18, '\r'}));
  // A doubled IAC is never split: the byte waits for the next call.
  n = telnet_encode(c, data.data(), data.size(), out, 2, taken);
  // 'A' takes one of the two bytes of room and the pair for 255 needs two, so the call stops with
  // one byte taken and one written.
  EXPECT_EQ(taken, 1u);
  EXPECT_EQ(n, 1u);
}

// Every 8-bit value through encode and decode comes back as it went.
TEST(TelnetCodec, AllBytesRoundTrip) {
  for (const bool binary : {false, true}) {
    TelnetCodec sender;
    TelnetCodec receiver;
    telnet_start(sender, TelnetRole::client_telnet);
    telnet_start(receiver, TelnetRole::server);
    if (binary) {
      // Binary is agreed for each direction on its own: DO 0 lets the sender send it, WILL 0 tells
      // the receiver to expect it. With only one of them the two ends would treat CR differently.
      decode(sender, {IAC, DO, 0});
      decode(receiver, {IAC, WILL, 0});
    }
    Bytes data;
    // 7 is odd, so each block of 256 steps meets every value once, and the 2048 bytes hold each
    // value eight times.
    for (int i = 0; i < 2048; ++i) data.push_back(static_cast<uint8_t>((i * 7 + i / 256) & 0xFF));
    // A CR at the very end checks that the encoder completes it without a following byte.
    data.push_back('\r');
    // Even if each of the 2049 bytes were doubled, 4098 would be needed, so the encoder cannot run
    // out of room.
    uint8_t wire[8192];
    size_t taken = 0;
    const size_t n = telnet_encode(sender, data.data(), data.size(), wire, sizeof wire, taken);
    ASSERT_EQ(taken, data.size());
    EXPECT_EQ(decode(receiver, Bytes(wire, wire + n)), data) << binary;
  }
}

// Frames body as a sub-negotiation of option 44. Nothing is escaped here: a 255 in body must be
// written twice by the caller, as the modem state test does.
Bytes sb(std::initializer_list<uint8_t> body) {
  Bytes b;
  b.reserve(body.size() + 5);
  b.push_back(IAC);
  b.push_back(SB);
  b.push_back(44);
  for (const uint8_t x : body) b.push_back(x);
  b.push_back(IAC);
  b.push_back(SE);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(ComPort, BytesForEachSetting) {
  struct Case {
    const char* what;
    void (*act)(ComPortClient&, TelnetCodec&);
    Bytes expected;
  };
  // The speed goes out as four bytes, high byte first: 2400 is 9 * 256 + 96, 115200 is 0x1C200.
  // Parity 0, 1 and 2 go out as 1, 2 and 3, while stop and data bits keep their numbers. Under
  // command 5, 8 and 9 raise and drop DTR, 11 and 12 do so for RTS.
  const Case cases[] = {
      {"open 2400 8N1, DTR and RTS up",
       [](ComPortClient& p, TelnetCodec& c) { comport_open(p, c, 2400, 0, 1, 8, true, true); },
       cat({sb({1, 0, 0, 9, 96}), sb({2, 8}), sb({3, 1}), sb({4, 1}), sb({5, 8}), sb({5, 11}),
            sb({11, 0x99})})},
      {"open 115200 7E2, DTR and RTS down",
       [](ComPortClient& p, TelnetCodec& c) { comport_open(p, c, 115200, 2, 2, 7, false, false); },
       cat({sb({1, 0, 1, 0xC2, 0}), sb({2, 7}), sb({3, 3}), sb({4, 2}), sb({5, 9}), sb({5, 12}),
            sb({11, 0x99})})},
      {"odd parity",
       [](ComPortClient& p, TelnetCodec& c) { comport_open(p, c, 300, 1, 1, 8, true, true); },
       cat({sb({1, 0, 0, 1, 44}), sb({2, 8}), sb({3, 2}), sb({4, 1}), sb({5, 8}), sb({5, 11}),
            sb({11, 0x99})})},
      {"a speed with 255 in it doubles the IAC",
       [](ComPortClient& p, TelnetCodec& c) {
         // 255 goes out as 0 0 0 255, and its last byte is doubled, or the receiver would take it
         // for the start of a command.
         comport_set_baud(c, 0xFF);
         (void)p;
       },
       Bytes{IAC, SB, 44, 1, 0, 0, 0, 255, 255, IAC, SE}},
      {"DTR drop (hang-up)", [](ComPortClient& p, TelnetCodec& c) { comport_set_dtr(p, c, false); },
       sb({5, 9})},
      {"DTR raise", [](ComPortClient& p, TelnetCodec& c) { comport_set_dtr(p, c, true); },
       sb({5, 8})},
      {"RTS drop", [](ComPortClient& p, TelnetCodec& c) { comport_set_rts(p, c, false); },
       sb({5, 12})},
      {"RTS raise", [](ComPortClient& p, TelnetCodec& c) { comport_set_rts(p, c, true); },
       sb({5, 11})},
      {"RTS/CTS flow on", [](ComPortClient& p, TelnetCodec& c) { comport_set_flow(p, c, true); },
       cat({sb({5, 3}), sb({5, 16})})},
      {"flow off", [](ComPortClient& p, TelnetCodec& c) { comport_set_flow(p, c, false); },
       cat({sb({5, 1}), sb({5, 14})})},
      {"purge both", [](ComPortClient&, TelnetCodec& c) { comport_purge(c, 3); }, sb({12, 3})},
      {"purge receive", [](ComPortClient&, TelnetCodec& c) { comport_purge(c, 1); }, sb({12, 1})},
  };
  for (const Case& k : cases) {
    TelnetCodec c;
    telnet_start(c, TelnetRole::client_rfc2217);
    out_of(c);
    ComPortClient p;
    // The peer has not answered WILL 44 yet; the settings are queued all the same.
    k.act(p, c);
    EXPECT_EQ(out_of(c), k.expected) << k.what;
  }
}

// What the server answers, fed back: refusals give one note each, and the
// modem state moves carrier and CTS.
TEST(ComPort, ServerAnswers) {
  // One read from the server and what must hold after it. The client is kept from step to step, so
  // a later step can depend on an earlier one.
  struct Step {
    Bytes from_server;
    bool note;
    bool carrier;
    bool cts;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool speed_refused;
  };
  // An answer carries the number of its command plus 100. 0x2580 is 9600 where 2400 was asked, so
  // the speed counts as refused. In a modem state 0x80 is the carrier and 0x10 is CTS; both count
  // as up until a report says otherwise, and a state of 0 with no earlier report changes neither.
  const Case cases[] = {
      {"all taken",
       {{cat({sb({101, 0, 0, 9, 96}), sb({102, 8}), sb({103, 1}), sb({104, 1}), sb({105, 8})}),
         false, true, true}},
       false},
      {"speed refused", {{sb({101, 0, 0, 0x25, 0x80}), true, true, true}}, true},
      {"parity refused, said once",
       {{sb({103, 3}), true, true, true}, {sb({103, 3}), false, true, true}},
       false},
      {"data size refused", {{sb({102, 7}), true, true, true}}, false},
      {"stop size refused", {{sb({104, 2}), true, true, true}}, false},
      {"DTR kept on", {{sb({105, 8}), false, true, true}, {sb({105, 9}), true, true, true}}, false},
      {"flow refused", {{sb({105, 1}), true, true, true}}, false},
      // No DCD ever reported (a pseudo-terminal behind the server): carrier stays.
      {"no modem lines", {{sb({107, 0}), false, true, true}}, false},
      {"carrier up, then dropped",
       {{sb({107, 0x80 | 0x10}), false, true, true},
        {sb({107, 0x08 | 0x10}), false, false, true},
        {sb({107, 0x88 | 0x10}), false, true, true}},
       false},
      {"CTS drops",
       {{sb({107, 0x90}), false, true, true}, {sb({107, 0x81}), false, true, false}},
       false},
      {"modem state with 255 escaped", {{sb({107, IAC, IAC}), false, true, true}}, false},
  };
  for (const Case& k : cases) {
    TelnetCodec c;
    telnet_start(c, TelnetRole::client_rfc2217);
    // Without this agreement the server's answers would never reach comport_answer.
    decode(c, {IAC, DO, 44});
    ComPortClient p;
    comport_open(p, c, 2400, 0, 1, 8, false, true);
    // DTR is asked down by comport_open and then up here, so 105 8 matches the last request and
    // 105 9 contradicts it.
    comport_set_dtr(p, c, true);
    comport_set_flow(p, c, true);
    comport_set_flow(p, c, false);
    // The other cases end with flow control asked off. Only here is it asked on last, so that the
    // answer 105 1 is a refusal.
    if (std::string(k.what) == "flow refused") comport_set_flow(p, c, true);
    out_of(c);
    int step = 0;
    for (const Step& s : k.steps) {
      decode(c, s.from_server);
      // Eight places are enough: the longest step holds five sub-negotiations.
      TelnetSub subs[8];
      const size_t n = telnet_take_subs(c, subs, 8);
      bool noted = false;
      for (size_t i = 0; i < n; ++i) {
        char note[160] = {};
        if (comport_answer(p, subs[i], note, sizeof note) == ComPortAnswer::refused) {
          noted = true;
          // A refusal must bring a real text for the user, not an empty buffer or a stub.
          EXPECT_GT(std::string(note).size(), 10u) << k.what;
        }
      }
      EXPECT_EQ(noted, s.note) << k.what << " step " << step;
      EXPECT_EQ(comport_carrier(p), s.carrier) << k.what << " step " << step;
      EXPECT_EQ(comport_cts(p), s.cts) << k.what << " step " << step;
      // The server's answers must not be answered in turn, or both ends could go on for ever.
      EXPECT_TRUE(out_of(c).empty()) << k.what;
      ++step;
    }
    // Only a refused speed sets this flag; the rows refusing parity, data size, stop size or flow
    // leave it false.
    EXPECT_EQ(p.speed_refused, k.speed_refused) << k.what;
  }
}

// Only an agreed COM-PORT-OPTION carries answers, and only to what was asked;
// everything else is dropped with a note for the trace and changes nothing.
TEST(ComPort, AnswersNobodyAskedForChangeNothing) {
  // unagreed counts what the codec itself turned away. answer is the result for the last
  // sub-negotiation that got through, or taken when none did.
  struct Case {
    const char* what;
    bool agree;  // the server took COM-PORT-OPTION before the sub-negotiation
    bool open;   // comport_open sent the settings
    Bytes from_server;
    size_t unagreed;
    ComPortAnswer answer;
  };
  const Case cases[] = {
      {"speed answer before agreeing", false, false, sb({101, 0, 0, 0x25, 0x80}), 1,
       ComPortAnswer::taken},
      {"modem state before agreeing", false, false, sb({107, 0x08}), 1, ComPortAnswer::taken},
      {"speed answer before the settings", true, false, sb({101, 0, 0, 0x25, 0x80}), 0,
       ComPortAnswer::dropped},
      {"a second speed answer", true, true,
       cat({sb({101, 0, 0, 9, 96}), sb({101, 0, 0, 0x25, 0x80})}), 0, ComPortAnswer::dropped},
      {"a client's command from the server", true, true, sb({1, 0, 0, 0x25, 0x80}), 0,
       ComPortAnswer::dropped},
      {"another option", true, true, {IAC, SB, 24, 0, 'x', IAC, SE}, 1, ComPortAnswer::taken},
  };
  for (const Case& k : cases) {
    TelnetCodec c;
    telnet_start(c, TelnetRole::client_rfc2217);
    if (k.agree) decode(c, {IAC, DO, 44});
    ComPortClient p;
    if (k.open) comport_open(p, c, 2400, 0, 1, 8, true, true);
    // Set even when nothing was opened, so that an answer of 9600 would differ from it and set
    // speed_refused if it were wrongly applied.
    p.baud = 2400;
    std::vector<TelnetSub> subs;
    // In the row with two speed answers, the first matches 2400 and settles the request, so the
    // second, 9600, answers nothing and is dropped.
    decode(c, k.from_server, &subs);
    EXPECT_EQ(c.subs_unagreed, k.unagreed) << k.what;
    ComPortAnswer last = ComPortAnswer::taken;
    for (const TelnetSub& sub : subs) {
      char note[160];
      last = comport_answer(p, sub, note, sizeof note);
      if (last == ComPortAnswer::dropped) {
        EXPECT_NE(std::string(note).find("ignored"), std::string::npos);
      }
    }
    EXPECT_EQ(last, k.answer) << k.what;
    EXPECT_FALSE(p.speed_refused) << k.what;
    // The state 0x08 has no carrier bit and reports a change, so acting on it before agreement
    // could lose the carrier.
    EXPECT_TRUE(comport_carrier(p)) << k.what;
  }
}

// However many modem states one read holds, none is lost and the last wins.
TEST(ComPort, LastModemStateOfAReadWins) {
  for (const size_t before : {size_t{0}, size_t{15}, size_t{16}, size_t{17}, size_t{200}}) {
    TelnetCodec c;
    telnet_start(c, TelnetRole::client_rfc2217);
    decode(c, {IAC, DO, 44});
    ComPortClient p;
    comport_open(p, c, 2400, 0, 1, 8, true, true);
    Bytes flood;
    // cat copies both parts into a new vector before the assignment, so flood may be its own
    // input.
    for (size_t i = 0; i < before; ++i) flood = cat({flood, sb({107, 0x90})});
    flood = cat({flood, sb({107, 0x08 | 0x10}), {'z'}});
    std::vector<TelnetSub> subs;
    // The 'z' behind the last report comes out only if decoding got past all of them, which shows
    // that full slots did not end it early.
    EXPECT_EQ(decode(c, flood, &subs), (Bytes{'z'})) << before;
    ASSERT_EQ(subs.size(), before + 1) << before;
    for (const TelnetSub& sub : subs) {
      char note[160];
      comport_answer(p, sub, note, sizeof note);
    }
    // The last report has no DCD. After any report with DCD up that means the carrier dropped;
    // with none before it, the line has never shown a carrier and it still counts as present.
    EXPECT_EQ(comport_carrier(p), before == 0) << before << " reports with DCD up, then DCD down";
  }
}

// A peer that contradicts every answer (switches an option off again each
// time we agree, asks again each time we refuse) gets a bounded number of
// answers per option, then silence: the exchange ends by itself.
TEST(TelnetCodec, ContradictingPeerCostsNoLoop) {
  for (const TelnetRole role :
       {TelnetRole::client_telnet, TelnetRole::client_rfc2217, TelnetRole::server}) {
    TelnetCodec c;
    telnet_start(c, role);
    out_of(c);
    // Agrees to what we asked, then turns BINARY and SGA off and asks for
    // options nobody takes.
    Bytes reply{IAC, DO,   0, IAC, WILL, 0, IAC, DO,   3,  IAC, WILL, 3,
                IAC, WONT, 0, IAC, DONT, 3, IAC, WILL, 24, IAC, DO,   31};
    size_t answers = 0;
    int rounds = 0;
    // The peer below contradicts every command it gets, so the loop ends only when the codec sends
    // nothing. The limit turns an endless exchange into a failed check instead of a hang.
    for (; !reply.empty() && rounds < 10000; ++rounds) {
      decode(c, reply);
      const Bytes out = out_of(c);
      reply.clear();
      // The codec's output here is a row of three-byte commands: IAC, verb, option.
      for (size_t i = 0; i + 2 < out.size() && out[i] == IAC; i += 3) {
        const uint8_t verb = out[i + 1];
        // DO is met with WONT, DONT with WILL, WILL with DONT and WONT with DO. Our DONT 24, for
        // example, brings another WILL 24.
        const uint8_t contrary = verb == DO ? WONT : verb == DONT ? WILL : verb == WILL ? DONT : DO;
        reply.insert(reply.end(), {IAC, contrary, out[i + 2]});
        ++answers;
      }
    }
    EXPECT_LT(rounds, 10000) << "the exchange never ends";
    // Four options are in play, 0, 3, 24 and 31, and each has its own allowance of answers.
    EXPECT_LE(answers, 4 * size_t{kTelnetAnswersPerOption});
    // Shows that the silence came from the codec leaving requests unanswered.
    EXPECT_GT(c.requests_ignored, 0u);
  }
}

}  // namespace
