// SPDX-License-Identifier: MIT
// The replay: two cursors over the recording. The session's cursor walks
// the records of what the session sent, matching each byte that arrives;
// the far end's cursor releases each record of what the far end sent once
// the session's cursor has passed every record before it and the gap has
// gone by.
#include "hostsim/replay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostsim/monotonic_clock.h"
#include "hostsim/trace_log.h"

namespace {

constexpr int kHangUpAfterMs = 2000;
// How long the divergence waits for the rest of the session's line.
constexpr int kLineRestMs = 500;
constexpr std::size_t kShownMost = 72;
constexpr int kIdleWaitMs = 60000;

bool sent_by_session(RecordKind k) { return k == RecordKind::tx || k == RecordKind::tx_secret; }

// Bytes as the records show them, cut to kShownMost.
std::string shown(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (out.size() >= kShownMost) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7F && c != '<' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", c);
      out += hex;
    }
  }
  return out;
}

struct Replay {
  Replay(PtyLine& l, const std::vector<RecordEvent>& e, ReplayPace p)
      : line(l), events(e), pace(p) {}
  PtyLine& line;
  const std::vector<RecordEvent>& events;
  ReplayPace pace;
  // The session's cursor: the record and the byte in it it waits for.
  std::size_t tx = 0;
  std::size_t tx_at = 0;
  bool in_secret = false;
  std::size_t secret_from = 0;  // where in sent_line the secret began
  std::string sent_line;        // what the session sent since its last line end
  std::string secret_sent;      // the bytes of the session's last secret
  std::size_t echoed = 0;       // how many of them the far end has echoed
  std::vector<int64_t> tx_done_ms;
  // The far end's cursor, and the last step both cursors agree on: its
  // time in the replay and in the recording.
  std::size_t rx = 0;
  int64_t anchor_ms = 0;
  int64_t anchor_us = 0;
  bool dtr = true;
  bool dropped = false;
};

void skip_to_session_record(Replay& r) {
  while (r.tx < r.events.size() && !sent_by_session(r.events[r.tx].kind)) {
    r.tx_done_ms[r.tx] = now_ms();
    ++r.tx;
  }
  r.tx_at = 0;
}

void pass_session_record(Replay& r) {
  r.tx_done_ms[r.tx] = now_ms();
  ++r.tx;
  skip_to_session_record(r);
}

// The script line the recording had reached before record `at`.
std::string script_line_before(const Replay& r, std::size_t at) {
  for (std::size_t i = std::min(at, r.events.size()); i-- > 0;) {
    const RecordEvent& e = r.events[i];
    if (e.kind != RecordKind::line) continue;
    return "script line " + std::to_string(e.number) + " \"" + shown(e.text) + "\"";
  }
  return "the start, before any script line";
}

// What the recording has from the start of the session's line at the
// cursor up to its line end.
std::string expected_line(const Replay& r) {
  std::string out = r.in_secret ? r.sent_line.substr(0, r.secret_from) : r.sent_line;
  for (std::size_t i = r.tx, at = r.tx_at; i < r.events.size(); ++i, at = 0) {
    const RecordEvent& e = r.events[i];
    if (e.kind == RecordKind::tx_secret) {
      out += "<secret>";
      continue;
    }
    if (e.kind != RecordKind::tx) continue;
    const std::size_t end = e.text.find('\r', at);
    out += e.text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    if (end != std::string::npos || out.size() > kShownMost) break;
  }
  return out;
}

void say(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (trace.owned) trace_event("%s", text.c_str());
}

// The session sent what the recording did not: named, and the line hung up
// two seconds later without another answer.
int diverge(Replay& r) {
  // The rest of the session's line, for the message.
  std::string got = r.sent_line;
  const int64_t until = now_ms() + kLineRestMs;
  for (;;) {
    const std::size_t cr = r.line.pending.find('\r');
    if (cr != std::string::npos || r.line.pending.size() > kShownMost) break;
    const int64_t left = until - now_ms();
    if (left <= 0 || line_fill(r.line, static_cast<int>(left)) < 0) break;
  }
  const std::size_t cr = r.line.pending.find('\r');
  got += r.line.pending.substr(0, cr == std::string::npos ? std::string::npos : cr + 1);
  const bool ended = r.tx >= r.events.size();
  const int64_t us = ended ? (r.events.empty() ? 0 : r.events.back().at_us) : r.events[r.tx].at_us;
  char when[32];
  std::snprintf(when, sizeof when, "%lld.%03lld s", static_cast<long long>(us / 1'000'000),
                static_cast<long long>(us / 1000 % 1000));
  std::string text =
      "replay: the session sent \"" + shown(got) + "\" after " + script_line_before(r, r.tx) + "; ";
  text += ended ? std::string("the recording ends there (") + when + ")"
                : "the recording has \"" + shown(expected_line(r)) + "\" there (" + when + ")";
  say(text);
  line_settle(r.line, kHangUpAfterMs);
  line_drop(r.line);
  return 1;
}

// What the recording has after the secret span at the cursor up to its
// line end (not the line end itself); a later span on the line counts as
// more of the secret.
std::string recorded_after_secret(const Replay& r) {
  std::string after;
  for (std::size_t i = r.tx + 1; i < r.events.size(); ++i) {
    const RecordEvent& e = r.events[i];
    if (e.kind == RecordKind::tx_secret) after.clear();
    if (e.kind != RecordKind::tx) continue;
    const std::size_t cr = e.text.find('\r');
    after += e.text.substr(0, cr);
    if (cr != std::string::npos) break;
  }
  return after;
}

// Matches what has arrived against the session's records. False at a
// divergence.
bool match_pending(Replay& r) {
  std::string& in = r.line.pending;
  std::size_t used = 0;
  bool ok = true;
  while (used < in.size()) {
    if (r.tx >= r.events.size()) {
      ok = false;
      break;
    }
    const RecordEvent& e = r.events[r.tx];
    const char c = in[used];
    if (e.kind == RecordKind::tx_secret) {
      // A secret takes whatever comes up to the line end, less the bytes
      // the recording has after it on that line.
      if (c != '\r') {
        if (!r.in_secret) r.secret_from = r.sent_line.size();
        r.in_secret = true;
        r.sent_line.push_back(c);
        ++used;
        continue;
      }
      const std::string after = recorded_after_secret(r);
      const std::string_view typed = std::string_view(r.sent_line).substr(r.secret_from);
      if (typed.size() < after.size() || typed.substr(typed.size() - after.size()) != after) {
        ok = false;
        break;
      }
      r.in_secret = false;
      r.secret_sent = typed.substr(0, typed.size() - after.size());
      r.echoed = 0;
      while (r.tx < r.events.size()) {
        const RecordEvent& s = r.events[r.tx];
        const std::size_t cr =
            s.kind == RecordKind::tx ? s.text.find('\r', r.tx_at) : std::string::npos;
        if (cr != std::string::npos) {
          r.tx_at = cr;
          break;
        }
        pass_session_record(r);
      }
      continue;
    }
    if (c != e.text[r.tx_at]) {
      ok = false;
      break;
    }
    ++used;
    r.sent_line.push_back(c);
    if (c == '\r') r.sent_line.clear();
    if (++r.tx_at == e.text.size()) pass_session_record(r);
  }
  in.erase(0, used);
  return ok;
}

// The far end's record next to `at` in direction `step` (+1 or -1) that is
// not part of the session's secret going out meanwhile (a far end that
// echoes each key as it comes interleaves the two) nor a mark: nullptr at
// either end of the recording.
const RecordEvent* far_neighbour(const Replay& r, std::size_t at, int step) {
  for (std::size_t i = at + static_cast<std::size_t>(step); i < r.events.size();
       i += static_cast<std::size_t>(step)) {
    const RecordKind k = r.events[i].kind;
    if (k != RecordKind::tx_secret && k != RecordKind::line && k != RecordKind::modem)
      return &r.events[i];
  }
  return nullptr;
}

// The far end's echo of the session's secret in record `at` (`n` bytes in
// the recording): the next `n` of the bytes the session sent for it, and
// all that are left at the echo's last record. An echo is the run of
// secret records with nothing else between them but the session's secret
// (or marks); the session's secret may be longer or shorter now than when
// it was recorded.
std::string echo_of_secret(Replay& r, std::size_t at, std::size_t n) {
  const RecordEvent* before = far_neighbour(r, at, -1);
  const RecordEvent* after = far_neighbour(r, at, +1);
  // A secret named again later: its bytes again from the start.
  if (before == nullptr || before->kind != RecordKind::rx_secret) r.echoed = 0;
  const bool last = after == nullptr || after->kind != RecordKind::rx_secret;
  const std::size_t from = std::min(r.echoed, r.secret_sent.size());
  const std::size_t left = r.secret_sent.size() - from;
  const std::size_t take = last ? left : std::min(n, left);
  r.echoed = from + take;
  return r.secret_sent.substr(from, take);
}

// Releases what is due of the far end's records. Result: the ms until the
// next one is due (-1: it waits for the session), or a negative
// LineResult when the line went.
int release_due(Replay& r, int& wait_ms) {
  wait_ms = -1;
  while (r.rx < r.events.size()) {
    const RecordEvent& e = r.events[r.rx];
    if (sent_by_session(e.kind)) {
      if (r.tx <= r.rx) return kLineOk;  // the session has not sent it yet
      r.anchor_ms = std::max(r.anchor_ms, r.tx_done_ms[r.rx]);
      r.anchor_us = e.at_us;
      ++r.rx;
      continue;
    }
    if (e.kind == RecordKind::line || (e.kind == RecordKind::modem && e.text != "DCD")) {
      if (e.kind == RecordKind::modem && e.text == "DTR") r.dtr = e.number != 0;
      ++r.rx;
      continue;
    }
    const int64_t gap_us = std::max<int64_t>(0, e.at_us - r.anchor_us);
    const int64_t due =
        r.anchor_ms +
        (r.pace.fast ? 0
                     : static_cast<int64_t>(static_cast<double>(gap_us) * r.pace.factor / 1000));
    const int64_t now = now_ms();
    if (now < due) {
      wait_ms = static_cast<int>(std::min<int64_t>(due - now, kIdleWaitMs));
      return kLineOk;
    }
    r.anchor_ms = now;
    r.anchor_us = e.at_us;
    ++r.rx;
    if (e.kind == RecordKind::modem) {
      // Carrier lost while the session still held DTR: the far end dropped.
      if (e.number == 0 && r.dtr) {
        line_drop(r.line);
        r.dropped = true;
        return kLineHungUp;
      }
      continue;
    }
    std::string bytes = e.text;
    if (e.kind == RecordKind::rx_secret) {
      bytes = echo_of_secret(r, r.rx - 1, static_cast<std::size_t>(e.number));
    }
    if (!bytes.empty() && line_send_raw(r.line, bytes) != kLineOk) return kLineHungUp;
  }
  return kLineOk;
}

}  // namespace

bool read_pace(const char* text, ReplayPace& pace) {
  pace = ReplayPace{};
  if (std::string_view(text) == "recorded") return true;
  if (std::string_view(text) == "fast") {
    pace.fast = true;
    return true;
  }
  char* end = nullptr;
  const double f = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(f > 0) || f > 1000) return false;
  pace.factor = f;
  return true;
}

int run_replay(PtyLine& line, const Recording& recording, ReplayPace pace) {
  Replay r(line, recording.events, pace);
  r.tx_done_ms.assign(recording.events.size(), 0);
  r.anchor_ms = now_ms();
  skip_to_session_record(r);
  trace_event("replay of %zu records starts", recording.events.size());
  for (;;) {
    int wait_ms = -1;
    if (release_due(r, wait_ms) != kLineOk) break;
    const bool all_released = r.rx >= r.events.size();
    if (all_released && recording.cut) {
      say("replay: the recording was cut at its size bound after " +
          script_line_before(r, r.events.size()) + "; the replay ends there");
      line_drop(line);
      return 0;
    }
    const int got = line_fill(line, wait_ms < 0 ? kIdleWaitMs : wait_ms);
    if (got == kLineStopped) return kLineStopped;
    if (got == kLineHungUp) break;
    if (got == kLineOk && !match_pending(r)) return diverge(r);
  }
  if (r.dropped) {
    trace_event("replay: the far end dropped the line, as recorded");
    return 0;
  }
  // The session hung up: it should have had nothing more to send.
  if (r.tx < r.events.size()) {
    say("replay: the session hung up after " + script_line_before(r, r.tx) +
        "; the recording has \"" + shown(expected_line(r)) + "\" there");
    return 1;
  }
  trace_event("replay: the session did all the recording did");
  return 0;
}
