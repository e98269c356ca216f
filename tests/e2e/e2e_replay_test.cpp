// SPDX-License-Identifier: MIT
// Record once, replay offline: the demo session recorded against hostsim's
// built-in scenario, then played again by hostsim --replay to the real
// sessionrun, over a pseudo-terminal and over telnet, at each pace; one-line
// edits of the script, each named at its first divergence; the pace
// stretching a recorded wait; and the echo of a secret.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kits/serial/recording_format.h"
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
// now, whatever the recorded one was: a changed password still replays.
TEST_F(Replay, TheEchoOfASecretIsWhatTheSessionSent) {
  const std::string path = aside_ + "/secret.rec";
  std::ofstream(path) << hand_recording(
      "0.000100 modem DTR 1\n"
      "0.100000 line 1 s hello\n"
      "0.100100 tx hello<0D>\n"
      "0.200000 rx Password: \n"
      "0.200100 line 2 a Password: *\n"
      "0.300000 tx-secret 6\n"
      "0.300001 tx <0D>\n"
      "0.300100 rx-secret 6\n"
      "0.300101 rx <0D><0A>Command: \n"
      "0.400000 line 3 a Command: exit\n"
      "0.400100 tx exit<0D>\n"
      "0.500000 line 4 e  \n"
      "0.600000 modem DTR 0\n");
  for (const char* password : {"garden", "swordfish"}) {
    e2e::ReplaySetup s;
    s.recording = path;
    s.script = std::string("s hello\na Password: ") + password + "\na Command: exit\ne  \n";
    replays_.push_back(e2e::start_replay(s));
  }
  e2e::finish_replays(replays_);
  for (std::size_t i = 0; i < replays_.size(); ++i) {
    const e2e::ReplayRun& r = replays_[i];
    const char* password = i == 0 ? "garden" : "swordfish";
    SCOPED_TRACE(password);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.hostsim_exit, 0) << read_file(r.dir + "/hostsim.err");
    EXPECT_EQ(read_file(r.dir + "/stderr.txt"), "");
    EXPECT_NE(read_file(r.dir + "/Session.TMP").find(std::string("Password: ") + password),
              std::string::npos);
  }
}

}  // namespace
