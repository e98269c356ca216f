// Fault-injection soak: seeded sessions drawn from the command language
// against a far end that plays a rough version of the service, with carrier
// drops, noise, CTS and XOFF holds, a capture write that fails, missing and
// unreadable files, the abort key and stop requests (as SIGINT, SIGTERM or
// SIGHUP) at random moments, text uploads among them. After every session
// the invariants below must hold. A failing seed is printed and replays
// exactly:
//   SOAK_SEED=<seed> ctest -R Soak
// SOAK_FIRST=<seed> SOAK_COUNT=<n> runs the n seeds from that one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "kits/sim/sim_kit.h"
#include "sessionrun/core/session_state.h"
#include "tests/support/session_fixture.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;

constexpr uint32_t kUserGivesUp = 300'000;  // ticks: the user ends a session still talking
constexpr uint32_t kTickBound = 1'200'000;  // past this the session hangs
constexpr uint32_t kStopBound = 2'000;      // ticks from a stop request to the end

// The bytes of every download the far end offers: a known pattern, so a
// received file can be checked block by block.
uint8_t pattern_byte(std::size_t i) { return static_cast<uint8_t>(i * 31 + 7); }

uint16_t crc16(const std::string& data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc ^= static_cast<uint16_t>(c << 8);
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                                     : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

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

// The far end: a modem and a rough service, a small XMODEM sender for
// downloads and a receiver for uploads, plus noise. Everything it sends is
// logged, so the capture can be checked against it.
struct FarEnd {
  std::mt19937 rng;
  std::string far_log;  // every byte sent to the program, in order
  std::deque<std::pair<uint32_t, std::string>> queue;
  std::string partial;  // what the program sent since its last CR
  std::size_t content_size = 0;

  // Download sender.
  enum { idle, armed, sending, eot } tx = idle;
  bool tx_crc = false;
  bool tx_1k = false;
  std::size_t tx_offset = 0;
  std::size_t tx_block_size = 128;
  int tx_block = 1;

  // Upload receiver.
  std::size_t rx_need = 0;
  std::size_t rx_got = 0;

  int percent() { return static_cast<int>(rng() % 100); }

  void say(uint32_t now, std::string bytes, uint32_t delay) {
    queue.emplace_back(now + delay, std::move(bytes));
  }

  // Now and then the service offers a file on its own.
  void on_tick(uint32_t now) {
    if (connected && tx == idle && now % 50 == 0 && percent() < 4) {
      tx = armed;
      say(now, "Ok\r\n", 0);
    }
  }

  void flush(uint32_t now) {
    while (!queue.empty() && queue.front().first <= now) {
      far_log += queue.front().second;
      sim::far_send(queue.front().second);
      queue.pop_front();
    }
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
      unsigned sum = 0;
      for (unsigned char c : data) sum += c;
      out.push_back(static_cast<char>(sum & 0xFF));
    }
    // A line hit now and then: the receiver must refuse the block.
    if (percent() < 10) out[3 + rng() % size] ^= 0x55;
    return out;
  }

  void send_block(uint32_t now) {
    if (tx_offset >= content_size) {
      tx = eot;
      say(now, "\x04", 2);
      return;
    }
    tx_block_size = (tx_1k && content_size - tx_offset > 896) ? 1024 : 128;
    say(now, block(tx_offset, tx_block_size, tx_block), 2);
  }

  void on_byte(uint32_t now, uint8_t b) {
    if (rx_need > 0) {  // inside an upload block
      if (++rx_got == rx_need) {
        rx_need = 0;
        say(now, percent() < 85 ? "\x06" : "\x15", 3);
      }
      return;
    }
    if (tx == armed && partial.empty() && (b == 'C' || b == 0x15)) {
      tx = sending;
      tx_crc = b == 'C';
      tx_1k = tx_crc && percent() < 50;
      tx_offset = 0;
      tx_block = 1;
      send_block(now);
      return;
    }
    if (tx == sending || tx == eot) {
      if (b == 0x06) {
        if (tx == eot) {
          tx = idle;
          return;
        }
        tx_offset += tx_block_size;
        ++tx_block;
        send_block(now);
      } else if (b == 0x15 || b == 'C') {
        if (tx == eot) say(now, "\x04", 2);
        else send_block(now);
      } else if (b == 0x18) {
        tx = idle;
      }
      return;
    }
    if (partial.empty() && (b == 1 || b == 2)) {  // an upload block begins
      rx_need = (b == 1 ? 128 : 1024) + 2 + 2;
      rx_got = 0;
      return;
    }
    if (partial.empty() && b == 4) {
      say(now, "\x06", 2);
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
    if (partial.rfind("AT", 0) == 0 && partial.find('D') != std::string::npos) {
      const int p = percent();
      if (p < 75) {
        const uint32_t delay = 20 + rng() % 60;
        say(now, "\r\nCONNECT 2400\r\n", delay);
        connected = true;
        // Most of the time the service greets the caller on its own.
        if (percent() < 80) {
          greeted = true;
          say(now, "\r\nYour INBOX has 2 messages.\r\nWelcome to MCI Mail\r\n" +
                       std::string(percent() < 50 ? "MAIN>" : "Command: "), delay + 40);
        }
      } else if (p < 88) {
        say(now, "\r\nBUSY\r\n", 30);
      }
      return;  // otherwise silence
    }
    // Most of the time the service answers the way it should.
    if (connected && !greeted && percent() < 80) {
      greeted = true;
      say(now, "\r\nYour INBOX has 2 messages.\r\nWelcome to MCI Mail\r\n" +
                   std::string(percent() < 50 ? "MAIN>" : "Command: "), 30);
      return;
    }
    if (partial == "scan" && percent() < 80) {
      say(now, "1 From: a  Re: one\r\n2 From: b  Re: two\r\nCommand: ", 20);
      return;
    }
    if (partial.rfind("print ", 0) == 0 && percent() < 80) {
      say(now, "From: someone\r\nSubject: news\r\nSome text of the message.\r\n"
               "More text.\r\nCommand: ", 20);
      return;
    }
    if (percent() < 10) return;  // the service keeps quiet
    std::string reply;
    const int lines = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < lines; ++i) {
      const std::string phrase = kPhrases[rng() % std::size(kPhrases)];
      if (phrase == "Ok" && percent() < 60) tx = armed;
      reply += phrase;
      // Prompts often come without a line end.
      if (phrase.back() != ' ' && phrase.back() != '>' ) reply += "\r\n";
    }
    if (percent() < 15) {  // noise: bit 7, NULs, control bytes
      const int n = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < n; ++i) reply.push_back(static_cast<char>(rng() & 0xFF));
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
} tally;

std::string draw_script(std::mt19937& rng, bool& moves_files) {
  static const char* const kLines[] = {
      "l  ATDT5551212", "l  ", "l realtime", "l TTY", "v @", "v A", "v x",
      "w Name? , First", "w MAIL>", "w FORUM>", "w Welcome to", "a MAIL> scan",
      "a To: bob", "a Subject: Hi there", "j  ", "k  ", "m msg.txt", "m missing.txt",
      "m adir", "x up.bin put \"up\" into list", "x msg.txt note", "x missing.bin gone",
      "y Default Some database", "y data.bin A file", "y  ", "f forum frm.txt 50",
      "f forum full.txt 10", "i 22-Dec-1986 13:05", "n 22-Dec-1986 13:05",
      "o 22-Dec-1986 13:05", "s scan", "s CR", "c print 1 From:", "p 1", "p 0", "u  ",
      "h put \"hi\" into x", "z  ", "t  ", "d  ", "r  ", "rem a comment", "Q  ",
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
  for (unsigned char b : bytes) {
    const unsigned char c = b & 0x7F;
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

bool is_subsequence(const std::string& small, const std::string& big) {
  std::size_t j = 0;
  for (char c : big)
    if (j < small.size() && small[j] == c) ++j;
  return j == small.size();
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// The forms a line of script.res can take: the system's own statements,
// and the texts the drawn scripts hand to h and x.
bool is_statement(const std::string& line) {
  static const char* const kWhole[] = {
      "put \"OK,\" into feedback", "put \"aborted,\" into feedback", "logstat \"Sent\"",
      "logstat \"Failed\"", "put \"Failed\" into fld \"status\"",
      "Put \"mail.tmp,\" before havemail", "put \"hi\" into x", "put \"up\" into list", "note",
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

// What a look at script.res in the middle of a session saw.
struct ResultLooks {
  std::vector<std::string> seen;
  uint32_t first_stop = UINT32_MAX;  // the tick a stop request was first seen
  void look() { seen.push_back(read_file("script.res")); }
};
ResultLooks* result_looks = nullptr;

void run_seed(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  FarEnd far;
  far.rng.seed(seed * 7919u + 1);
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
  if (saved_tmpdir.empty()) unsetenv("TMPDIR");
  else setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  before = listing(parent);

  bool moves_files = false;
  const std::string script = draw_script(rng, moves_files);
  write_file("script.bed", script);
  write_file("msg.txt", "A short message.\r\n.\r\nAnd a line long enough to wrap at the width of "
                        "the text entry of the service, made of short words.\r\nBye\r\n");
  std::string binary;
  for (int i = 0; i < 700; ++i) binary.push_back(static_cast<char>(i * 13));
  write_file("up.bin", binary);
  mkdir("adir", 0755);  // opens, but cannot be read
  symlink("/dev/full", "full.txt");  // a capture write that fails

  sim::reset();
  sim::set_tick_limit(kTickBound);
  ResultLooks looks;
  result_looks = &looks;
  sim::set_peer([](const sim::PeerEvent& e) {
    if (e.kind == sim::PeerEvent::byte) far_end->on_byte(e.now, e.value);
    else far_end->on_tick(e.now);
    far_end->flush(e.now);
    if (e.kind == sim::PeerEvent::tick && e.now % 97 == 0) result_looks->look();
    if (stop_requested() != 0) result_looks->first_stop = std::min(result_looks->first_stop, e.now);
  });
  if (rng() % 100 < 30) sim::at(200 + rng() % 20000, sim::carrier(false));
  if (rng() % 100 < 20) {
    const uint32_t t = 100 + rng() % 20000;
    sim::at(t, sim::cts(false));
    sim::at(t + 40 + rng() % 200, sim::cts(true));
  }
  if (rng() % 100 < 15) {
    const uint32_t t = 100 + rng() % 20000;
    sim::at(t, sim::xoff(true));
    sim::at(t + 40 + rng() % 200, sim::xoff(false));
  }
  if (rng() % 100 < 10) {
    const uint32_t t = 100 + rng() % 20000;
    sim::at(t, sim::hold_tx(true));
    sim::at(t + 40 + rng() % 400, sim::hold_tx(false));
  }
  if (rng() % 100 < 20) sim::key_at(100 + rng() % 30000, (rng() & 1) ? 27 : '\'');
  // Stop requests: at a random moment, or while a text is being typed in.
  if (rng() % 100 < 20) sim::at(100 + rng() % 30000, sim::stop_request());
  if (rng() % 100 < 30) sim::always("A short message.\r", sim::stop_request(), rng() % 40);
  if (rng() % 100 < 10) sim::key_at(100 + rng() % 30000, 24);
  sim::at(kUserGivesUp, sim::carrier(false));
  for (int i = 0; i < 4; ++i) {
    sim::key_at(kUserGivesUp, 27);
    sim::key_at(kUserGivesUp, 24);
  }

  const int mode = static_cast<int>(rng() % 4);
  const int code = testsupport::run_sessionrun(testsupport::front_end_args(mode, 1));
  sim::set_peer(nullptr);
  far_end = nullptr;
  result_looks = nullptr;

  ++tally.sessions;
  tally.online += session.online;
  tally.completed += session.completed;
  if (sim::now() < 2000) ++tally.aborted_early;

  // The program ends, within its bound, with exit code 0.
  EXPECT_EQ(code, 0) << script;
  EXPECT_LT(sim::now(), kTickBound);

  // script.res ends with exactly one feedback line, and it is the right one.
  const std::string res = read_file("script.res");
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

  // No line of 80 characters or more reaches the line, not even cut.
  EXPECT_EQ(sim::sent().find(std::string(20, 'L')), std::string::npos) << script;

  // Every statement reached the file whole as it was made: whatever a look
  // in the middle of the session saw is where the file begins, in whole
  // lines, and every line is a statement.
  for (const std::string& seen : looks.seen) {
    EXPECT_EQ(res.compare(0, seen.size(), seen), 0) << seen;
    EXPECT_TRUE(seen.empty() || (seen.size() >= 2 && seen.compare(seen.size() - 2, 2, "\r\n") == 0))
        << seen;
  }
  for (std::size_t at = 0, end; (end = res.find("\r\n", at)) != std::string::npos; at = end + 2) {
    EXPECT_TRUE(is_statement(res.substr(at, end - at))) << res.substr(at, end - at);
  }

  // A stop request ends the session soon (its feedback is checked above),
  // inside a file transfer too.
  if (looks.first_stop != UINT32_MAX) {
    ++tally.stopped;
    EXPECT_LT(sim::now(), looks.first_stop + kStopBound) << script;
  }

  // Session.TMP holds the stored characters the far end sent, in order:
  // all of them up to where reading stopped when no transfer or upload took
  // bytes off the line in between.
  const std::string recorded = recorded_characters(read_file("Session.TMP"));
  const std::string sent = stored_characters(far.far_log);
  if (!moves_files) {
    EXPECT_EQ(sent.compare(0, recorded.size(), recorded), 0) << script;
  } else {
    EXPECT_TRUE(is_subsequence(recorded, sent)) << script;
  }

  // A received file holds only whole, correct blocks.
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    const std::string name = e.path().filename();
    if (name != "data.bin" && name.rfind("SAV", 0) != 0) continue;
    const std::string data = read_file(name);
    if (!data.empty()) ++tally.downloads;
    EXPECT_EQ(data.size() % 128, 0u) << name;
    for (std::size_t i = 0; i < data.size(); ++i) {
      const uint8_t want = i < far.content_size ? pattern_byte(i) : 26;
      if (static_cast<uint8_t>(data[i]) != want) {
        ADD_FAILURE() << name << " differs at byte " << i;
        break;
      }
    }
  }

  // Nothing outside the session directory is touched.
  EXPECT_EQ(listing(parent), before);
  }
  std::error_code ec;
  std::filesystem::remove_all(parent, ec);
}

uint32_t env_number(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

TEST(Soak, SeededSessionsKeepTheirInvariants) {
  if (const char* one = std::getenv("SOAK_SEED")) {
    run_seed(static_cast<uint32_t>(std::strtoul(one, nullptr, 10)));
    return;
  }
  const uint32_t first = env_number("SOAK_FIRST", 1);
  const uint32_t count = env_number("SOAK_COUNT", 200);
  std::printf("soak: seeds %u to %u\n", first, first + count - 1);
  for (uint32_t seed = first; seed - first < count; ++seed) {
    run_seed(seed);
    if (HasFailure()) {
      std::printf("soak: seed %u failed; replay with SOAK_SEED=%u\n", seed, seed);
      break;
    }
  }
  std::printf("soak: %d sessions, %d online, %d completed, %d with a download, %d ended early, "
              "%d stopped by request\n",
              tally.sessions, tally.online, tally.completed, tally.downloads, tally.aborted_early,
              tally.stopped);
}

}  // namespace
