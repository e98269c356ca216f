// SPDX-License-Identifier: MIT
// Record once, replay offline: the demo session recorded against hostsim's
// built-in scenario, then played again by hostsim --replay to the real
// sessionrun, over a pseudo-terminal and over telnet, at each pace; one-line
// edits of the script, each named at its first divergence; the pace
// stretching a recorded wait; the echo of a secret; and secrets typed at
// the keyboard in an r line, kept out of the recording and replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kits/serial/recording_format.h"
#include "kits/serial/recording_read.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/support/scratch_dir.h"

namespace {

using e2e::read_file;

// The demo session, recorded into `path` (a file in a directory of the
// test's). Its run is kept for comparing.
e2e::SessionRun record_demo(const std::string& path) {
  e2e::SessionSetup setup;
  setup.script = read_file(DEMO_DIR "/script.bed");
  setup.files = {{"message.txt", e2e::dos_text(read_file(DEMO_DIR "/message.txt"))}};
  setup.args.insert(setup.args.begin(), {"--record", path});
  return e2e::run_session_on_line(setup);
}

e2e::ReplaySetup demo_replay(const std::string& recording) {
  e2e::ReplaySetup r;
  r.recording = recording;
  r.script = read_file(DEMO_DIR "/script.bed");
  r.files = {{"message.txt", e2e::dos_text(read_file(DEMO_DIR "/message.txt"))}};
  return r;
}

class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    aside_ = testsupport::make_temp_dir("sr-recording");
    ASSERT_FALSE(aside_.empty());
  }
  void TearDown() override {
    if (HasFailure()) {
      std::printf("directories kept: %s %s\n", aside_.c_str(), recorded_.dir.c_str());
      for (const e2e::ReplayRun& r : replays_) std::printf("  replay: %s\n", r.dir.c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(aside_, ec);
    e2e::remove_run(recorded_);
    for (const e2e::ReplayRun& r : replays_) std::filesystem::remove_all(r.dir, ec);
  }
  void record() {
    recorded_ = record_demo(recording());
    ASSERT_EQ(recorded_.exit_code, 0);
    ASSERT_TRUE(e2e::file_exists(recording()));
  }
  std::string recording() const { return aside_ + "/demo.rec"; }
  std::string aside_;
  e2e::SessionRun recorded_;
  std::vector<e2e::ReplayRun> replays_;
};

// The session against the replay leaves the files it left against the
// service: byte for byte, over a pty and over telnet, fast and as recorded.
TEST_F(Replay, DemoReplaysByteForByteOverAPtyAndOverTelnetAtEachPace) {
  record();
  struct Way {
    const char* what;
    bool listen;
    const char* pace;
  };
  const std::vector<Way> ways = {{"pty, fast", false, "fast"},
                                 {"pty, recorded", false, "recorded"},
                                 {"telnet, fast", true, "fast"}};
  for (const Way& w : ways) {
    e2e::ReplaySetup s = demo_replay(recording());
    s.listen = w.listen;
    s.pace = w.pace;
    replays_.push_back(e2e::start_replay(s));
  }
  e2e::finish_replays(replays_);
  std::printf("recorded session: %.1f s\n", recorded_.seconds);
  const std::string from = recorded_.dir + "/";
  for (std::size_t i = 0; i < ways.size(); ++i) {
    SCOPED_TRACE(ways[i].what);
    const e2e::ReplayRun& r = replays_[i];
    std::printf("replay, %s: %.1f s\n", ways[i].what, r.seconds);
    ASSERT_EQ(r.exit_code, 0) << read_file(r.dir + "/stderr.txt");
    // hostsim ends with 0 only when every byte the session sent, the
    // message the service received among them, was the recorded one.
    EXPECT_EQ(r.hostsim_exit, 0) << read_file(r.dir + "/hostsim.err");
    const std::string to = r.dir + "/";
    EXPECT_EQ(e2e::without_time_stamps(read_file(to + "script.res")),
              e2e::without_time_stamps(read_file(from + "script.res")));
    for (const char* name : {"Session.TMP", "mail.tmp", "garden.txt", "SAV0001.BIN"}) {
      EXPECT_EQ(read_file(to + name), read_file(from + name)) << name;
    }
    EXPECT_EQ(read_file(to + "SAV0001.BIN").size(), 3072u);
  }
}

// One-line edits of the script, each replayed against the recording of the
// script as it was: hostsim names the first byte that differs and the
// script line before it; the session's first stderr line names its own
// step within a bound of time.
TEST_F(Replay, EachEditIsNamedAtItsFirstDivergence) {
  record();
  struct Edit {
    const char* what;
    std::string from, to;  // the script's line, and what it becomes
    std::string named;     // hostsim's line: its start,
    std::string has;       // and what it says the recording has
    std::string step;      // the start of the session's first stderr line
  };
  // The script lines are named as the trace shows them (their answers
  // masked): only their numbers are pinned here.
  const std::vector<Edit> edits = {
      {"a changed answer", "a To: Bob Smith\n", "a To: Bob Smyth\n",
       "replay: the session sent \"Bob Smyth<0D>\" after script line 13 \"a To: ",
       "\"; the recording has \"Bob Smith<0D>\" there (",
       "sessionrun: script line 14 \"a Subject: "},
      {"a dropped line", "a Subject: Garden club meeting\n", "",
       "replay: the session sent \"Dear Bob,<0D>\" after script line 14 \"a Subject: ",
       "\"; the recording has \"Garden club meeting<0D>\" there (",
       "sessionrun: script line 16 \"a Send? "},
      {"an added s line", "k mail\n", "k mail\ns help\n",
       "replay: the session sent \"help<0D>\" after script line 19 \"s ",
       "\"; the recording has \"forum GARDEN<0D>\" there (", "sessionrun: script line 21 \"f - "},
      {"a different download name", "s download GARDEN.ZIP\n", "s download ROSES.ZIP\n",
       "replay: the session sent \"download ROSES.ZIP<0D>\" after script line 26 \"s ",
       "\"; the recording has \"download GARDEN.ZIP<0D>\" there (",
       "sessionrun: script line 27 \"y Default Garden planner\": "},
      {"a misspelt prompt", "a Subject: Garden club meeting\n", "a Subjcet: Garden club meeting\n",
       "replay: the session sent \"/<0D>\" after script line 14 \"a Subject: ",
       "\"; the recording has \"Garden club meeting<0D>\" there (",
       "sessionrun: script line 14 \"a Subjcet: "},
  };
  for (const Edit& e : edits) {
    e2e::ReplaySetup s = demo_replay(recording());
    const std::size_t at = s.script.find(e.from);
    ASSERT_NE(at, std::string::npos) << e.what;
    s.script.replace(at, e.from.size(), e.to);
    replays_.push_back(e2e::start_replay(s));
  }
  e2e::finish_replays(replays_, 15);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const Edit& e = edits[i];
    SCOPED_TRACE(e.what);
    const e2e::ReplayRun& r = replays_[i];
    const std::string named = read_file(r.dir + "/hostsim.err");
    const std::string err = read_file(r.dir + "/stderr.txt");
    std::printf("%s:\n  hostsim: %s  sessionrun: %s\n", e.what, named.c_str(),
                err.substr(0, err.find('\n') + 1).c_str());
    EXPECT_EQ(r.hostsim_exit, 1);
    EXPECT_EQ(named.rfind(e.named, 0), 0u) << named;
    EXPECT_NE(named.find(e.has), std::string::npos) << named;
    EXPECT_EQ(std::count(named.begin(), named.end(), '\n'), 1) << named;
    const std::string line = named.substr(0, named.find('\n'));
    EXPECT_NE(read_file(r.dir + "/hostsim.log").find(line), std::string::npos);
    EXPECT_EQ(err.rfind(e.step, 0), 0u) << err;
  }
}

// A recording written by hand, as version 1 is documented: the check sum
// added at its end.
std::string hand_recording(const std::string& records) {
  std::string file = "sessionrun recording 1\n" + records;
  const std::size_t last = file.rfind('\n', file.size() - 2) + 1;
  const std::string end_time = file.substr(last, file.find(' ', last) - last);
  file += end_time + " end complete ";
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x\n",
                static_cast<unsigned>(recording_crc(
                    0, {reinterpret_cast<const uint8_t*>(file.data()), file.size()})));
  return file + crc;
}

// The answer to a Subject prompt (a wait of 6 passes of about 2.2 s) came
// after about 1.6 passes in one recording and 2.4 in another: at --pace 3
// the first still comes in time and the second makes the session give up.
TEST_F(Replay, PaceStretchesTheRecordedGaps) {
  // `prompt` and `after` are when the prompt came and what follows it,
  // each in the records' form.
  auto recording_after = [](const std::string& prompt, const std::string& after) {
    return hand_recording(
        "0.000100 modem DTR 1\n"
        "1.000000 line 1 s hello\n"
        "1.000100 tx hello<0D>\n"
        "1.000200 line 2 a Subject: greetings\n" +
        prompt + " rx Subject: \n" + after + " tx greetings<0D>\n" + after + " line 3 e  \n" +
        after + " modem DTR 0\n");
  };
  struct Case {
    const char* what;
    const char* prompt;  // when the prompt came: 3.5 s or 5.3 s after the session's hello
    const char* after;
    const char* pace;
    bool in_time;
  };
  const std::vector<Case> cases = {
      {"after 1.6 passes, stretched 3 times", "4.500000", "4.500100", "3", true},
      {"after 2.4 passes, stretched 3 times", "6.300000", "6.300100", "3", false},
      {"after 2.4 passes, as recorded", "6.300000", "6.300100", "recorded", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = aside_ + "/pace" + std::to_string(i) + ".rec";
    std::ofstream(path) << recording_after(cases[i].prompt, cases[i].after);
    e2e::ReplaySetup s;
    s.recording = path;
    s.pace = cases[i].pace;
    s.script = "s hello\na Subject: greetings\ne  \n";
    replays_.push_back(e2e::start_replay(s));
  }
  e2e::finish_replays(replays_);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const e2e::ReplayRun& r = replays_[i];
    const std::string err = read_file(r.dir + "/stderr.txt");
    const std::string named = read_file(r.dir + "/hostsim.err");
    EXPECT_EQ(r.exit_code, 0);
    if (cases[i].in_time) {
      // In time, though it may be named as near its bound.
      EXPECT_EQ(err.find("no \"Subject:\""), std::string::npos) << err;
      EXPECT_EQ(r.hostsim_exit, 0) << named;
    } else {
      EXPECT_EQ(err.rfind("sessionrun: script line 2 \"a Subject: ", 0), 0u) << err;
      EXPECT_NE(err.find("\": no \"Subject:\" in 6 passes"), std::string::npos) << err;
      EXPECT_EQ(r.hostsim_exit, 1);
      EXPECT_EQ(named.rfind("replay: the session hung up after script line 2", 0), 0u) << named;
    }
  }
}

// The far end's echo of a secret replays as what the session sends for it
// now, whatever the recorded one was: a changed password still replays, and
// is echoed once, whether the far end echoed it whole or key by key (its
// records then interleave with the secret's) and however long it is now;
// named again later by the far end, it is named whole again.
TEST_F(Replay, TheEchoOfASecretIsWhatTheSessionSent) {
  auto recording_with = [](const std::string& secret_and_echo) {
    return hand_recording(
        "0.000100 modem DTR 1\n"
        "0.100000 line 1 s hello\n"
        "0.100100 tx hello<0D>\n"
        "0.200000 rx Password: \n"
        "0.200100 line 2 a Password: *\n" +
        secret_and_echo +
        "0.300100 tx <0D>\n"
        "0.300200 rx <0D><0A>Saved: \n"
        "0.300201 rx-secret 6\n"
        "0.300202 rx <0D><0A>Command: \n"
        "0.400000 line 3 a Command: exit\n"
        "0.400100 tx exit<0D>\n"
        "0.500000 line 4 e  \n"
        "0.600000 modem DTR 0\n");
  };
  std::string key_by_key;
  for (int i = 0; i < 6; ++i) {
    const std::string at = "0.3000" + std::to_string(i) + "0 ";
    key_by_key += at + "tx-secret 1\n" + at + "rx-secret 1\n";
  }
  const std::vector<std::pair<const char*, std::string>> echoes = {
      {"echoed whole", "0.300000 tx-secret 6\n0.300001 rx-secret 6\n"},
      {"echoed key by key", key_by_key}};
  const std::vector<std::string> passwords = {"garden", "swordfish", "pw"};
  for (std::size_t e = 0; e < echoes.size(); ++e) {
    const std::string path = aside_ + "/secret" + std::to_string(e) + ".rec";
    std::ofstream(path) << recording_with(echoes[e].second);
    for (const std::string& password : passwords) {
      e2e::ReplaySetup s;
      s.recording = path;
      s.script = "s hello\na Password: " + password + "\na Command: exit\ne  \n";
      replays_.push_back(e2e::start_replay(s));
    }
  }
  e2e::finish_replays(replays_);
  for (std::size_t i = 0; i < replays_.size(); ++i) {
    const e2e::ReplayRun& r = replays_[i];
    const std::string& password = passwords[i % passwords.size()];
    SCOPED_TRACE(std::string(echoes[i / passwords.size()].first) + ", " + password);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.hostsim_exit, 0) << read_file(r.dir + "/hostsim.err");
    EXPECT_EQ(read_file(r.dir + "/stderr.txt"), "");
    const std::string received = read_file(r.dir + "/Session.TMP");
    const std::size_t at = received.find("Password: ");
    ASSERT_NE(at, std::string::npos) << received;
    // Its echo is kept as "*", one a byte; named by the far end, it is text.
    EXPECT_EQ(received.substr(at, received.find('\r', at) - at),
              "Password: " + std::string(password.size(), '*'));
    const std::size_t again = received.find("Saved: ");
    ASSERT_NE(again, std::string::npos) << received;
    EXPECT_EQ(received.substr(again, received.find('\r', again) - again), "Saved: " + password);
  }
}

}  // namespace

namespace {

// A person at the terminal, handed the line once the script has logged in
// (its r line has begun: the recording being written says so), changes the
// password, typing the old one and the new one, and leaves with ESC. The
// service echoes all that is typed to it, key by key.
constexpr const char* kTypedScript =
    "c ATZ OK\n"
    "l ATDT5551234\n"
    "v @\n"
    "a login: demo\n"
    "a Password: garden\n"
    "l  \n"
    "r  \n";

std::vector<ptytest::Keystroke> typing_of(const std::string& new_password,
                                          const std::string& recording) {
  return {{" line 7 r\n", "password\r", recording},
          {"Old password: ", "garden\r", ""},
          {"New password: ", new_password + "\r", ""},
          {"Command: ", "\x1b", ""}};
}

// What the session sent, as the recording has it: the bytes, each byte of a
// secret as a NUL.
std::string sent_stream(const Recording& r) {
  std::string out;
  for (const RecordEvent& e : r.events) {
    if (e.kind == RecordKind::tx) out += e.text;
    if (e.kind == RecordKind::tx_secret) out.append(static_cast<std::size_t>(e.number), '\0');
  }
  return out;
}

// The bytes of one direction of a recording, secrets left out.
std::string stream_of(const Recording& r, RecordKind kind) {
  std::string out;
  for (const RecordEvent& e : r.events)
    if (e.kind == kind) out += e.text;
  return out;
}

int64_t secret_bytes(const Recording& r, RecordKind kind) {
  int64_t n = 0;
  for (const RecordEvent& e : r.events)
    if (e.kind == kind) n += e.number;
  return n;
}

// No three bytes in a row of `secret` anywhere in the recording `file`: not
// in its lines as written, not in either direction's bytes decoded and
// joined across records, not spelt in hex.
void expect_none_of(const std::string& secret, const std::string& file, const Recording& r) {
  const std::string tx = stream_of(r, RecordKind::tx), rx = stream_of(r, RecordKind::rx);
  std::string lower_file = file;
  for (char& c : lower_file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i + 3 <= secret.size(); ++i) {
    const std::string part = secret.substr(i, 3);
    char hex[8];
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(part[k]); };
    std::snprintf(hex, sizeof hex, "%02x%02x%02x", byte(0), byte(1), byte(2));
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, "<%02x><%02x><%02x>", byte(0), byte(1), byte(2));
    EXPECT_EQ(file.find(part), std::string::npos) << part;
    EXPECT_EQ(tx.find(part), std::string::npos) << part;
    EXPECT_EQ(rx.find(part), std::string::npos) << part;
    EXPECT_EQ(lower_file.find(hex), std::string::npos) << hex;
    EXPECT_EQ(lower_file.find(escaped), std::string::npos) << escaped;
  }
}

// The lines of sessionrun's own in a standard error (a checker that runs it,
// SR_E2E_WRAPPER, may add its own).
std::string own_lines(const std::string& err) {
  std::string out;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
    if (err.compare(at, 12, "sessionrun: ") == 0) out += err.substr(at, end - at);
    at = end;
  }
  return out;
}

// The echo the person saw after `prompt`: up to the line end.
std::string echoed_after(const std::string& screen, const std::string& prompt) {
  const std::size_t at = screen.find(prompt);
  if (at == std::string::npos) return "(no " + prompt + ")";
  const std::size_t from = at + prompt.size();
  return screen.substr(from, screen.find_first_of("\r\n", from) - from);
}

// A password sent by an a line and echoed, and two typed in the r line and
// echoed key by key: the recording keeps none of their bytes, only spans of
// their lengths. It replays with the same typing to the same result; typed
// otherwise, the new password (a span takes whatever is sent up to its line
// end) replays too, and its echo is what was typed now. Session.TMP shows
// every echo of them as "*".
TEST_F(Replay, TypedSecretsStayOutOfTheRecordingAndReplay) {
  e2e::SessionSetup setup;
  setup.script = kTypedScript;
  setup.scenario = e2e::builtin_scenario() + "login demo garden\necho\n";
  setup.typing = typing_of("k9Rv2y", recording());
  setup.args.insert(setup.args.begin(), {"--record", recording()});
  recorded_ = e2e::run_session_on_line(setup);
  const std::string from = recorded_.dir + "/";
  const std::string stopped = "sessionrun: script line 7 \"r  \": stopped by the ESC key\n";
  ASSERT_EQ(recorded_.exit_code, 0);
  ASSERT_EQ(own_lines(read_file(from + "stderr.txt")), stopped);
  const std::string screen = read_file(from + "screen.txt");
  ASSERT_EQ(echoed_after(screen, "New password: "), "k9Rv2y") << screen;
  ASSERT_NE(read_file(from + "hostsim.log").find("password changed"), std::string::npos);
  // Session.TMP keeps the echoes as "*", one a byte.
  const std::string log = read_file(from + "Session.TMP");
  EXPECT_EQ(log.find("garden"), std::string::npos) << log;
  EXPECT_EQ(log.find("k9Rv2y"), std::string::npos) << log;
  ASSERT_NE(log.find("New password: ******\r\n"), std::string::npos) << log;

  const std::string file = read_file(recording());
  Recording r;
  std::string why;
  ASSERT_TRUE(read_recording(file, r, why)) << why;
  {
    SCOPED_TRACE(file);
    expect_none_of("garden", file, r);
    expect_none_of("k9Rv2y", file, r);
    // The a line's answer and the two typed passwords, each as a span of
    // its length, and their echoes too; what else was typed is kept.
    EXPECT_EQ(secret_bytes(r, RecordKind::tx_secret), 18);
    EXPECT_EQ(secret_bytes(r, RecordKind::rx_secret), 18);
    EXPECT_TRUE(sent_stream(r).ends_with("password\r" + std::string(6, '\0') + "\r" +
                                         std::string(6, '\0') + "\r"))
        << sent_stream(r);
  }

  struct Retyped {
    const char* what;
    std::string password;
  };
  const std::vector<Retyped> ways = {{"typed the same", "k9Rv2y"},
                                     {"typed otherwise", "Zq8wPx3mT"}};
  for (std::size_t i = 0; i < ways.size(); ++i) {
    const std::string again = aside_ + "/again" + std::to_string(i) + ".rec";
    e2e::ReplaySetup s;
    s.recording = recording();
    s.script = kTypedScript;
    s.typing = typing_of(ways[i].password, again);
    s.args.insert(s.args.begin(), {"--record", again});
    replays_.push_back(e2e::start_replay(s));
  }
  e2e::finish_replays(replays_, 15);
  for (std::size_t i = 0; i < ways.size(); ++i) {
    SCOPED_TRACE(ways[i].what);
    const e2e::ReplayRun& run = replays_[i];
    const std::string to = run.dir + "/";
    std::printf("recorded: %.1f s; replay, %s: %.1f s\n", recorded_.seconds, ways[i].what,
                run.seconds);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.hostsim_exit, 0) << read_file(to + "hostsim.err");
    EXPECT_EQ(read_file(to + "stderr.txt"), stopped);
    EXPECT_EQ(e2e::without_time_stamps(read_file(to + "script.res")),
              e2e::without_time_stamps(read_file(from + "script.res")));
    // The person saw their own new password echoed, once.
    EXPECT_EQ(echoed_after(read_file(to + "screen.txt"), "New password: "), ways[i].password);
    std::string received = log;
    received.replace(received.find("New password: ******") + 14, 6,
                     std::string(ways[i].password.size(), '*'));
    EXPECT_EQ(read_file(to + "Session.TMP"), received);
    // The far end got what it got when recorded, the new password aside.
    Recording sent;
    const std::string again = read_file(aside_ + "/again" + std::to_string(i) + ".rec");
    ASSERT_TRUE(read_recording(again, sent, why)) << why;
    std::string expected = sent_stream(r);
    expected.replace(expected.rfind(std::string(6, '\0')), 6,
                     std::string(ways[i].password.size(), '\0'));
    EXPECT_EQ(sent_stream(sent), expected);
    expect_none_of(ways[i].password, again, sent);
  }
}

}  // namespace
