// SPDX-License-Identifier: MIT
// The trace of a session (--trace): the same session with and without it,
// and what the trace holds; on the secrets' paths, what a recording of the same session holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kits/serial/line_record.h"
#include "kits/serial/line_secrets.h"
#include "kits/serial/line_trace.h"
#include "kits/serial/recording_read.h"
#include "kits/sim/sim_kit.h"
#include "tests/support/session_fixture.h"
#include "tests/support/xmodem_service.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::ScratchDir;
using testsupport::ServiceSender;
using testsupport::write_file;

struct Outcome {
  std::string sent, screen, result, log, download, trace;
  std::vector<uint32_t> sent_ticks;
  std::vector<std::string> events;
  uint32_t end_tick = 0;
  int exit_code = -1;
};

constexpr const char* kScript =
    "c ATZ OK\n"
    "l ATDT5551234\n"
    "a login: demo\n"
    "a Password: garden\n"
    "h put \"<hello>\" into x\n"
    "s get rates\n"
    "y Default Weekly rates\n"
    "e  \n";

Outcome run(bool traced) {
  sim::reset();
  ScratchDir dir;
  write_file("script.bed", kScript);
  sim::rule("ATZ\r", "ATZ\r\r\nOK\r\n", 2);
  sim::rule("ATDT5551234\r", "\r\nCONNECT 2400\r\n\r\nPlease login: ", 30);
  sim::rule("demo\r", "Password: ", 3);
  sim::rule("garden\r", "\r\nCommand: ", 3);
  ServiceSender sender;
  sender.data = std::string(200, 'r');
  sender.closing = "\r\nTransfer complete\r\n";
  sim::set_peer([&](const sim::PeerEvent& e) { sender.on(e); });
  std::vector<std::string> args = testsupport::front_end_args();
  const std::string trace_path = dir.path() + ".trace";
  if (traced) args.insert(args.begin(), {"--trace", trace_path});
  Outcome o;
  o.exit_code = testsupport::run_sessionrun(args);
  line_trace_close();
  o.sent = sim::sent();
  o.sent_ticks = sim::sent_ticks();
  for (const sim::Event& e : sim::events())
    o.events.push_back(std::to_string(e.tick) + " " + e.what);
  o.end_tick = sim::now();
  o.screen = sim::screen();
  o.result = read_file("script.res");
  o.log = read_file("Session.TMP");
  o.download = read_file("SAV0001.BIN");
  if (traced) {
    o.trace = read_file(trace_path);
    unlink(trace_path.c_str());
  }
  return o;
}

// The bytes of the trace's entries with this tag, <XX> decoded, in order.
std::string decoded(const std::string& trace, const std::string& tag) {
  std::string bytes;
  std::size_t at = 0;
  while (at < trace.size()) {
    const std::size_t end = trace.find('\n', at);
    const std::string entry = trace.substr(at, end - at);
    at = end + 1;
    const std::size_t stamp_end = entry.find(' ', entry.find_first_not_of(' '));
    if (entry.compare(stamp_end + 1, tag.size() + 1, tag + " ") != 0) continue;
    const std::string text = entry.substr(stamp_end + tag.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '<' && text.size() - i >= 4 && text[i + 3] == '>') {
        bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 3;
      } else {
        bytes += text[i];
      }
    }
  }
  return bytes;
}

TEST(SessionTrace, ChangesNothingOfTheSessionAndHoldsBothDirectionsInOrder) {
  const Outcome plain = run(false);
  const Outcome traced = run(true);
  ASSERT_EQ(plain.exit_code, 0);
  ASSERT_TRUE(plain.result.ends_with("put \"OK,\" into feedback\r\n"))
      << plain.result << plain.screen;
  EXPECT_EQ(plain.download.substr(0, 200), std::string(200, 'r'));

  EXPECT_EQ(traced.exit_code, plain.exit_code);
  EXPECT_EQ(traced.sent, plain.sent);
  EXPECT_EQ(traced.sent_ticks, plain.sent_ticks);
  EXPECT_EQ(traced.events, plain.events);
  EXPECT_EQ(traced.end_tick, plain.end_tick);
  EXPECT_EQ(traced.screen, plain.screen);
  EXPECT_EQ(traced.result, plain.result);
  EXPECT_EQ(traced.log, plain.log);
  EXPECT_EQ(traced.download, plain.download);

  const std::string& t = traced.trace;
  // Both directions, in the order the line carried them.
  const std::vector<std::string> in_order = {
      " start 2000-01-01 12:00:00 +0000 sessionrun --trace ",
      " modem DTR 1\n",
      " script c ATZ OK -> send and expect\n",
      " tx ATZ<0D>\n",
      " rx ATZ<0D><0D><0A>\n",
      " rx OK<0D><0A>\n",
      " script l ATDT5551234 -> login\n",
      " tx ATDT5551234<0D>\n",
      " rx CONNECT 2400<0D><0A>\n",
      " rx Please login: \n",
      " script a login: * -> answer\n",
      " tx demo<0D>\n",
      " script a Password: * -> answer\n",
      " tx <hidden, 7 bytes>\n",
      " script h put \"<hello>\" into x -> write result\n",
      " result put \"<hello>\" into x\n",
      " tx get rates<0D>\n",
      " transfer Receiving file SAV0001.BIN\n",
      " transfer Received block 1   Errors: 0, 128 bytes (rx ",
      " transfer Received block 2   Errors: 0, 256 bytes (rx ",
      " transfer 256 bytes received in ",
      " transfer done",
      " rx Transfer complete<0D><0A>\n",
      " script e -> end session\n",
      " modem DTR 0\n",
      " result put \"OK,\" into feedback\n",
  };
  std::size_t at = 0;
  for (const std::string& s : in_order) {
    const std::size_t found = t.find(s, at);
    ASSERT_NE(found, std::string::npos) << "after offset " << at << ": " << s << "\n" << t;
    at = found + s.size();
  }
  EXPECT_EQ(t.find("garden"), std::string::npos) << "the password stays out of the trace";

  // Every byte sent, less the hidden password and the transfer's own (the
  // start character and the acknowledgements, which are counted), in order.
  std::string expected_tx = traced.sent;
  expected_tx.erase(expected_tx.find("garden\r"), 7);
  const std::size_t transfer = expected_tx.find("get rates\r") + 10;
  expected_tx.erase(transfer, expected_tx.find("/\r", transfer) - transfer);
  std::string tx = decoded(t, "tx");
  tx.erase(tx.find("<hidden, 7 bytes>"), 17);
  EXPECT_EQ(tx, expected_tx);
  // Everything received outside the transfer is in Session.TMP as well.
  EXPECT_NE(decoded(t, "rx").find("Please login: Password: "), std::string::npos);

  // Stamps in milliseconds of virtual time, never going back.
  double last = -1;
  for (std::size_t i = 0; i < t.size(); i = t.find('\n', i) + 1) {
    const double stamp = std::stod(t.substr(i, 10));
    EXPECT_GE(stamp, last);
    last = stamp;
  }
  // The last entry is the feedback; the port is closed a second later.
  const double end_seconds = traced.end_tick * 65536.0 / 1193182.0;
  EXPECT_LE(last, end_seconds);
  EXPECT_GT(last, end_seconds - 1.1);
}

// A refused start is traced with its reason; the trace file is the only
// file it makes.
TEST(SessionTrace, ARefusedStartIsTracedWithItsReason) {
  sim::reset();
  ScratchDir dir;
  const std::string trace_path = dir.path() + ".trace";
  EXPECT_EQ(testsupport::run_sessionrun({"--trace", trace_path, "1", "38400", "2", "1", "x", "y"}),
            7);
  line_trace_close();
  const std::string t = read_file(trace_path);
  unlink(trace_path.c_str());
  EXPECT_NE(t.find(" start 2000-01-01 12:00:00 +0000 sessionrun --trace "), std::string::npos) << t;
  EXPECT_NE(t.find(" refused line speed 38400: not supported ("), std::string::npos) << t;
  EXPECT_FALSE(file_exists("script.res"));
  EXPECT_TRUE(sim::events().empty());
}

// The rendering of bytes and modem lines, on a trace written to a file.
TEST(LineTrace, RendersPrintableTextAsItIsAndTheRestInHex) {
  sim::reset();
  ScratchDir dir;
  ASSERT_EQ(line_trace_open_file("t.txt"), 0);
  const std::string a = "AT<x>\x01\r";
  line_trace_tx({reinterpret_cast<const uint8_t*>(a.data()), a.size()});
  const std::string b = "\r\nOK\r\n\xff";
  line_trace_rx({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
  line_trace_modem("DCD", 1);
  line_trace_modem("DCD", 1);  // no change: not written again
  line_trace_modem("DCD", 0);
  const std::string longer(150, 'x');
  line_trace_rx({reinterpret_cast<const uint8_t*>(longer.data()), longer.size()});
  line_trace_note("note", "the end");
  line_trace_close();
  line_trace_note("note", "after the close: nowhere");
  const std::string x93(93, 'x');
  EXPECT_EQ(read_file("t.txt"),
            "     0.000 tx AT<3C>x><01><0D>\n"
            "     0.000 rx <0D><0A>\n"
            "     0.000 rx OK<0D><0A>\n"
            "     0.000 rx <FF>\n"
            "     0.000 modem DCD 1\n"
            "     0.000 modem DCD 0\n"
            "     0.000 rx " +
                x93 +
                "\n"
                "     0.000 rx " +
                std::string(57, 'x') +
                "\n"
                "     0.000 note the end\n");
  EXPECT_EQ(line_trace_active(), 0);
  EXPECT_LT(line_trace_open_file("no/such/dir/t.txt"), 0);
}

}  // namespace

namespace {

// A far end that asks for a secret after the login, echoes everything sent
// from then on (a CR as CR LF), and answers the secret with a prompt.
struct SecretCase {
  const char* what;
  const char* script;         // the lines after the login
  const char* prompt;         // sent once "demo" has come
  const char* secret;         // what the session sends for it
  std::vector<int16_t> keys;  // typed one by one, from keys_after ticks after the login on
  uint32_t keys_after;
  const char* shown;                  // an entry the trace still shows
  const char* echo = "rx <hidden, ";  // how the far end's echo of it begins
};

// The session is traced and recorded at once; `recording` gets the recording.
std::string run_secret_case(const SecretCase& c, std::string& sent, std::string& recording) {
  sim::reset();
  ScratchDir dir;
  write_file("script.bed",
             std::string("c ATZ OK\nl ATDT5551234\na login: demo\n") + c.script + "e  \n");
  sim::rule("ATZ\r", "ATZ\r\r\nOK\r\n", 2);
  sim::rule("ATDT5551234\r", "\r\nCONNECT 2400\r\n\r\nPlease login: ", 30);
  sim::rule("demo\r", c.prompt, 40);
  sim::rule(std::string(c.secret) + "\r", "\r\nCommand: ", 3);
  std::string line;
  bool echoing = false;
  sim::set_peer([&](const sim::PeerEvent& e) {
    if (e.kind != sim::PeerEvent::byte) return;
    if (echoing)
      sim::far_send(e.value == '\r' ? std::string("\r\n")
                                    : std::string(1, static_cast<char>(e.value)));
    line += static_cast<char>(e.value);
    if (line.ends_with("demo\r")) {
      echoing = true;
      uint32_t at = e.now + c.keys_after;
      for (const int16_t k : c.keys) sim::key_at(at += 4, k);
    }
  });
  const std::string trace_path = dir.path() + ".trace";
  std::vector<std::string> args = testsupport::front_end_args();
  args.insert(args.begin(), {"--trace", trace_path, "--record", "rec.txt"});
  testsupport::run_sessionrun(args);
  line_trace_close();
  line_record_close();
  sent = sim::sent();
  recording = read_file("rec.txt");
  std::string t = read_file(trace_path);
  unlink(trace_path.c_str());
  return t;
}

std::vector<int16_t> typed(const std::string& text) { return {text.begin(), text.end()}; }

// A secret of `n` letters that nothing else in a trace spells, three in a row.
std::string long_secret(std::size_t n) {
  const std::string letters = "qzjkwQZJKW";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += letters[(i * 7 + i / 10) % letters.size()];
  return s;
}

// The answer to a prompt for a secret, however it goes out, and the far
// end's echo of it: never in the trace, not even in part.
TEST(SessionTrace, ASecretStaysOutOfTheTraceOnEveryPath) {
  const std::vector<int16_t> hi = typed("hi\r");
  std::vector<int16_t> in_r = typed("k9Rv2y\r");
  in_r.push_back(0x1b);  // ends the r command
  // Typed in r, longer than the trace keeps of a line.
  const std::string long_typed = long_secret(300);
  std::vector<int16_t> long_in_r = typed(long_typed + "\r");
  long_in_r.push_back(0x1b);
  const SecretCase cases[] = {
      {"a, keys typed meanwhile", "a Password: q7Zx9k\n", "Password: ", "q7Zx9k", hi, 10,
       " tx h\n"},
      {"a for a passcode",
       "a Passcode: 8d2Xm4\n",
       "Passcode: ",
       "8d2Xm4",
       {},
       0,
       " script a Passcode: * -> answer\n"},
      {"a for a PIN", "a PIN: 7306\n", "Your PIN: ", "7306", {}, 0, " script a PIN: * -> answer\n"},
      {"a for a Passwort",
       "a Passwort: g4rd3n\n",
       "Passwort: ",
       "g4rd3n",
       {},
       0,
       " script a Passwort: * -> answer\n"},
      {"w, then s",
       "w pAsSwOrD:\ns w3Vp8j\n",
       "Password:\r\n",
       "w3Vp8j",
       {},
       0,
       " script s * -> send line\n"},
      {"typed in r", "l  \nr  \n", "Welcome to MCI Mail\r\nPassword: ", "k9Rv2y", in_r, 200,
       " script r -> stay online\n"},
      {"typed in r, 300 bytes", "l  \nr  \n", "Welcome to MCI Mail\r\nPassword: ",
       long_typed.c_str(), long_in_r, 200, " script r -> stay online\n"},
      // The service's prompt asks, though the script's words do not.
      {"a for a word of the prompt",
       "a word: g4Rdqz\n",
       "Password: ",
       "g4Rdqz",
       {},
       0,
       " script a word: * -> answer\n"},
      {"w for a word of the prompt, then s",
       "w word:\ns wJ7kq2\n",
       "Password:\r\n",
       "wJ7kq2",
       {},
       0,
       " script s * -> send line\n"},
      // A secret glued to its word: hidden from the character after it.
      {"s with the secret glued to its word",
       "s login password=sw0Rdq\n",
       "Command: ",
       "sw0Rdq",
       {},
       0,
       " tx login password=<hidden, 6 bytes><0D>\n",
       "rx login password=<hidden, 6 bytes><0D><0A>\n"},
  };
  for (const SecretCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sent, recording;
    const std::string t = run_secret_case(c, sent, recording);
    ASSERT_NE(sent.find(std::string(c.secret) + "\r"), std::string::npos) << "the secret went out\n"
                                                                          << t;
    const std::string secret = c.secret;
    // Not in an entry, nor spread over the entries of one direction.
    const std::string rx = decoded(t, "rx"), tx = decoded(t, "tx");
    for (std::size_t i = 0; i + 3 <= secret.size(); ++i) {
      const std::string part = secret.substr(i, 3);
      EXPECT_EQ(t.find(part), std::string::npos) << part << "\n" << t;
      EXPECT_EQ(rx.find(part), std::string::npos) << part << "\n" << t;
      EXPECT_EQ(tx.find(part), std::string::npos) << part << "\n" << t;
      EXPECT_EQ(recording.find(part), std::string::npos) << part << "\n" << recording;
    }
    // The recording of the same session keeps it as spans, and reads back whole.
    Recording r;
    std::string why;
    EXPECT_TRUE(read_recording(recording, r, why)) << why << "\n" << recording;
    EXPECT_NE(recording.find(" tx-secret "), std::string::npos) << recording;
    EXPECT_NE(t.find(c.echo), std::string::npos) << "the echo is hidden\n" << t;
    EXPECT_NE(t.find(c.shown), std::string::npos) << t;
    EXPECT_NE(t.find(" rx <0D><0A>\n"), std::string::npos) << t;
  }
}

// The trace file holds what was sent: only its owner reads it.
TEST(SessionTrace, ANewTraceFileIsTheOwnersOnly) {
  sim::reset();
  ScratchDir dir;
  const mode_t old = umask(022);
  ASSERT_EQ(line_trace_open_file("t.txt"), 0);
  umask(old);
  line_trace_close();
  struct stat st {};
  ASSERT_EQ(stat("t.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Past its size bound a trace writes nothing more, and at its close one
// entry says how much it left out.
TEST(LineTrace, StopsAtItsBoundAndSaysWhatItLeftOut) {
  sim::reset();
  ScratchDir dir;
  ASSERT_EQ(line_trace_open_file("t.txt"), 0);
  line_trace_limit(100);
  const std::string line = "0123456789012345678901234567890123456789\r\n";  // an entry of 59 bytes
  for (int i = 0; i < 3; ++i)
    line_trace_rx({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  line_trace_tx({reinterpret_cast<const uint8_t*>("AT\r"), 3});
  line_trace_note("note", "left out too");
  line_trace_close();
  const std::string t = read_file("t.txt");
  const std::string first = "     0.000 rx " + line.substr(0, 40) + "<0D><0A>\n";
  EXPECT_EQ(t, first +
                   "     0.000 limit size bound of 100 bytes reached: left out 2 entries, and "
                   "42 bytes received and 3 sent after it\n");
}

// --trace-size sets the bound; a size that is none is refused.
TEST(SessionTrace, TheBoundIsSetOnTheCommandLine) {
  for (const char* size : {"300", "--trace-size=300"}) {
    sim::reset();
    ScratchDir dir;
    write_file("script.bed", "c ATZ OK\nc ATZ OK\nc ATZ OK\nc ATZ OK\ne  \n");
    sim::always("ATZ\r", "ATZ\r\r\nOK\r\n", 2);
    const std::string trace_path = dir.path() + ".trace";
    std::vector<std::string> args = testsupport::front_end_args();
    if (std::string(size).starts_with("--")) {
      args.insert(args.begin(), {"--trace", trace_path, size});
    } else {
      args.insert(args.begin(), {"--trace", trace_path, "--trace-size", size});
    }
    EXPECT_EQ(testsupport::run_sessionrun(args), 0);
    line_trace_close();
    const std::string t = read_file(trace_path);
    unlink(trace_path.c_str());
    EXPECT_LT(t.size(), 300u + kTraceNoteSize) << t;
    EXPECT_EQ(t.find(" limit size bound of 300 bytes reached: left out "),
              t.rfind('\n', t.size() - 2) + 11)
        << t;
  }
  for (const char* bad : {"0", "12X", "", "-5"}) {
    sim::reset();
    ScratchDir dir;
    std::vector<std::string> args = testsupport::front_end_args();
    args.insert(args.begin(), {"--trace-size", bad});
    EXPECT_EQ(testsupport::run_sessionrun(args), 1) << bad;
    EXPECT_FALSE(file_exists("script.res"));
  }
}

}  // namespace

namespace {

// A known secret is "*" in any note; and with more secrets than the
// session keeps, none can be looked for, so every byte of the line is
// hidden from then on, and the trace says so.
TEST(LineTrace, SecretsInNotesAndMoreSecretsThanKept) {
  sim::reset();
  ScratchDir dir;
  secrets_reset();
  ASSERT_EQ(line_trace_open_file("t.txt"), 0);
  secret_add_text("qz1Jk");
  line_trace_note("note", "says qz1Jk, twice: qz1Jk");
  line_trace_rx({reinterpret_cast<const uint8_t*>("seen\n"), 5});
  for (std::size_t i = 0; i <= kSecretsKept; ++i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 's');
    secret_add_text(name.c_str());
  }
  EXPECT_EQ(secrets_overflowed(), 1);
  line_trace_rx({reinterpret_cast<const uint8_t*>("unknown\n"), 8});
  line_trace_tx({reinterpret_cast<const uint8_t*>("AT\r"), 3});
  line_trace_close();
  secrets_reset();
  EXPECT_EQ(read_file("t.txt"),
            "     0.000 note says *, twice: *\n"
            "     0.000 rx seen<0A>\n"
            "     0.000 secrets more than the session keeps: every byte of the line is hidden "
            "from here on\n"
            "     0.000 rx <hidden, 8 bytes>\n"
            "     0.000 tx <hidden, 3 bytes>\n");
}

// Secrets in received text: each hidden wherever it stands, however it
// overlaps another or is split across reads; what only began one is shown
// once it is clear it does not go on.
TEST(LineTrace, HidesEachSecretWhereverItStands) {
  struct Case {
    std::vector<const char*> secrets;
    std::vector<std::string> reads;
    std::string entry;
  };
  const Case cases[] = {
      {{"garden"}, {"my garden is green\n"}, "rx my <hidden, 6 bytes> is green<0A>"},
      {{"garden"}, {"gar", "den", "gard\n"}, "rx <hidden, 6 bytes>gard<0A>"},
      {{"abcdX", "bcd"}, {"abcdY\n"}, "rx a<hidden, 3 bytes>Y<0A>"},
      {{"aab"}, {"aaab\n"}, "rx a<hidden, 3 bytes><0A>"},
      {{"abc", "abcdef"}, {"abcdefabcx\n"}, "rx <hidden, 9 bytes>x<0A>"},
  };
  for (const Case& c : cases) {
    sim::reset();
    ScratchDir dir;
    ASSERT_EQ(line_trace_open_file("t.txt"), 0);
    secrets_reset();
    for (const char* s : c.secrets) secret_add_text(s);
    for (const std::string& r : c.reads)
      line_trace_rx({reinterpret_cast<const uint8_t*>(r.data()), r.size()});
    line_trace_close();
    EXPECT_EQ(read_file("t.txt"), "     0.000 " + c.entry + "\n") << c.reads[0];
  }
}

}  // namespace

namespace {

struct Traced {
  std::string trace, err, result;
};

Traced run_traced(const std::string& script, const std::function<void()>& far_end) {
  sim::reset();
  ScratchDir dir;
  write_file("script.bed", script);
  far_end();
  const std::string trace_path = dir.path() + ".trace";
  std::vector<std::string> args = testsupport::front_end_args();
  args.insert(args.begin(), {"--trace", trace_path});
  Traced o;
  testing::internal::CaptureStderr();
  testsupport::run_sessionrun(args);
  o.err = testing::internal::GetCapturedStderr();
  line_trace_close();
  o.trace = read_file(trace_path);
  o.result = read_file("script.res");
  unlink(trace_path.c_str());
  return o;
}

void expect_nowhere(const std::string& secret, const Traced& o) {
  for (std::size_t i = 0; i + 3 <= secret.size(); ++i) {
    const std::string part = secret.substr(i, 3);
    EXPECT_EQ(o.trace.find(part), std::string::npos) << part << "\n" << o.trace;
    EXPECT_EQ(o.err.find(part), std::string::npos) << part << "\n" << o.err;
  }
}

// A secret glued to the word that asks for it, and an answer whose prompt
// never came: in no script, tx, wait or report entry, nor on standard
// error, while the rest of the line still shows.
TEST(SessionTrace, AGluedSecretAndAnUnsentAnswerStayOutOfTraceAndStandardError) {
  struct Case {
    const char* what;
    const char* script;
    std::function<void()> far_end;
    const char* secret;
    std::vector<const char*> entries;  // in the trace
    const char* err;                   // the whole of standard error
  };
  const Case cases[] = {
      {"a dial string with a PIN",
       "c ATDT5551234,PIN=9876 CONNECT\ne  \n",
       [] {
         sim::rule("ATDT5551234,PIN=9876\r", "ATDT5551234,PIN=9876\r\r\nCONNECT 2400\r\n", 30);
       },
       "9876",
       {" script c ATDT5551234,PIN=* * -> send and expect\n",
        " tx ATDT5551234,PIN=<hidden, 4 bytes><0D>\n",
        " rx ATDT5551234,PIN=<hidden, 4 bytes><0D><0D><0A>\n", " rx CONNECT 2400<0D><0A>\n"},
       ""},
      {"the same, unanswered",
       "c ATDT5551234,PIN=9876 CONNECT\ne  \n",
       [] {},
       "9876",
       {" wait \"CONNECT\" gave up after 25 passes ("},
       "sessionrun: script line 1 \"c ATDT5551234,PIN=* *\": no \"CONNECT\" in 25 passes (55 s)\n"},
      {"a prompt with its secret glued",
       "c ATZ OK\na Password:hUnq7z2\ne  \n",
       [] { sim::rule("ATZ\r", "ATZ\r\r\nOK\r\nPassword: ", 2); },
       "hUnq7z2",
       {" script a Password:* -> answer\n", " wait \"Password:*\" gave up after 30 passes ("},
       "sessionrun: script line 2 \"a Password:*\": no \"Password:*\" in 30 passes (66 s)\n"},
      {"a misspelt prompt, never answered",
       "c ATZ OK\na Pasword: rosebud\ne  \n",
       [] { sim::rule("ATZ\r", "ATZ\r\r\nOK\r\nPassword: ", 2); },
       "rosebud",
       {" script a Pasword: * -> answer\n"},
       "sessionrun: script line 2 \"a Pasword: *\": no \"Pasword:\" in 30 passes (66 s)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Traced o = run_traced(c.script, c.far_end);
    expect_nowhere(c.secret, o);
    for (const char* entry : c.entries)
      EXPECT_NE(o.trace.find(entry), std::string::npos) << entry << "\n" << o.trace;
    EXPECT_EQ(o.err, c.err);
  }
}

// Every secret of the session is kept: six answers to six password
// prompts, each repeated by the service at the end, and an h line's
// statement, which script.res holds as written.
TEST(SessionTrace, EverySecretOfTheSessionStaysHidden) {
  const std::vector<std::string> secrets = {"qz1Jk", "wQ2zj", "kW3qz", "Jz4wk", "zK5jq", "Wj6kz"};
  std::string script = "c ATZ OK\n";
  for (const std::string& s : secrets) script += "a Password: " + s + "\n";
  // The statement names a secret without a word that asks for one.
  script += "h put \"Password: Zq7Wj\" into x\nh put \"qz1Jk\" into y\ne  \n";
  const Traced o = run_traced(script, [&] {
    sim::rule("ATZ\r", "ATZ\r\r\nOK\r\nPassword: ", 2);
    std::string all;
    for (const std::string& s : secrets) all += s + " ";
    for (std::size_t i = 0; i < secrets.size(); ++i) {
      sim::rule(secrets[i] + "\r",
                i + 1 < secrets.size() ? "\r\nPassword: " : "\r\nyou said " + all + "\r\n", 3);
    }
  });
  for (const std::string& s : secrets) expect_nowhere(s, o);
  expect_nowhere("Zq7Wj", o);
  EXPECT_NE(o.trace.find(" rx you said <hidden, 5 bytes> <hidden, 5 bytes> "), std::string::npos)
      << o.trace;
  EXPECT_NE(o.trace.find(" result put \"Password: * * *\n"), std::string::npos) << o.trace;
  EXPECT_NE(o.trace.find(" result put \"*\" into y\n"), std::string::npos) << o.trace;
  EXPECT_NE(o.result.find("put \"Password: Zq7Wj\" into x\r\n"), std::string::npos) << o.result;
}

}  // namespace
