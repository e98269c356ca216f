// SPDX-License-Identifier: MIT
// The receive engine: everything the service sends arrives through here.
//
// A pass polls the keyboard and the port until its deadline, shows what it
// receives, and stores up to kPassMaxStored characters of one line. Every
// pass's chunk goes to Session.TMP (and the capture file), then the wait
// decides from the chunk whether it is done.
#include "sessionrun/dialogue/receive_engine.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "kits/console/console_kit.h"
#include "kits/serial/serial_kit.h"
#include "kits/support/byte_runs.h"
#include "kits/support/check.h"
#include "kits/support/write_all.h"
#include "sessionrun/session/line_bytes.h"
#include "sessionrun/session/session_report.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/session_stop.h"
#include "sessionrun/session/text_helpers.h"
#include "sessionrun/session/wait_margins.h"

namespace {

constexpr int16_t kTimePassTicks = 20;
constexpr int16_t kTextPassTicks = 40;
// Bytes a pass takes in a row before it looks at the keyboard again: more
// than a line's worth, so that a line costs one look and one run.
constexpr int kKeyLookBytes = 256;
constexpr int kLineMax = kLineBufferSize - 1;  // characters of one line kept

// What the captures need for a report: the capture file's name, and the
// last text a pass received. And which characters the last pass stored are
// the far end's echo of a secret the session typed (as the serial kit
// marks them): the files show each as "*", the pass's own text keeps them.
struct Captures {
  std::array<char, kWorkTextSize> name{};
  std::array<char, kWorkTextSize> last_text{};
  const char* pass_text = nullptr;  // the buffer of the last pass
  std::array<uint8_t, kPassBufferSize> secret_echo{};
  int echoes = 0;  // marked characters in it; none: secret_echo is not read
};

Captures captures;

// Deadlines compare by signed difference, so they expire across the wrap of
// the 32-bit tick count like at any other time.
bool deadline_reached(uint32_t deadline) {
  return static_cast<int32_t>(tick_count() - deadline) >= 0;
}

// What a pass does with a received value once bit 7 is cleared.
enum class CharClass { drop, show_store, show, line_end };

constexpr CharClass classify(uint8_t c) {
  if (c == 8 || c == 9 || c == 11 || c == 12) return CharClass::show_store;
  if (c == 10 || c == kCtrlZ) return CharClass::show;
  if (c == kCr) return CharClass::line_end;
  if (c >= kEsc) return CharClass::show_store;
  return CharClass::drop;  // 0..7 (BEL included) and 14..25
}

// The class of every byte as received (bit 7 is cleared first).
constexpr std::array<CharClass, 256> kByteClass = [] {
  std::array<CharClass, 256> t{};
  for (std::size_t b = 0; b < t.size(); ++b) t[b] = classify(static_cast<uint8_t>(b & 0x7F));
  return t;
}();

// The streams keep no buffer (open_unbuffered), so the chunk goes to their
// descriptor straight: one write() a pass, without stdio's own work.
bool write_chunk(std::FILE* stream, const char* chunk, std::size_t length) {
  return stream == nullptr || write_all(fileno(stream), chunk, length);
}

constexpr char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Case-blind search of an upper-case text for a pattern left as it is.
bool occurs_nocase(const char* text, const char* pattern) {
  if (*pattern == 0) return true;
  for (; *text; ++text) {
    std::size_t i = 0;
    while (pattern[i] && text[i] && upper(text[i]) == upper(pattern[i])) ++i;
    if (pattern[i] == 0) return true;
  }
  return false;
}

}  // namespace

// --- the matcher ----------------------------------------------------------

void matcher_start(TextMatcher& m, const char* text) {
  m.text = text != nullptr ? std::string_view(text, strnlen(text, kPassBufferSize - 1))
                           : std::string_view();
  m.matched = 0;
  SR_CHECK(m.text.size() <= m.fallback.size());
  // fallback[i]: the longest proper start of the text that ends its first
  // i + 1 characters.
  int16_t k = 0;
  if (!m.text.empty()) m.fallback[0] = 0;
  for (std::size_t i = 1; i < m.text.size(); ++i) {
    while (k > 0 && m.text[i] != m.text[static_cast<std::size_t>(k)])
      k = m.fallback[static_cast<std::size_t>(k - 1)];
    if (m.text[i] == m.text[static_cast<std::size_t>(k)]) ++k;
    m.fallback[i] = k;
  }
}

namespace {
// One character against m's text from the state `matched` (m.matched, or
// a trial copy of it), which it advances.
bool matcher_step(const TextMatcher& m, int16_t& matched, char c) {
  if (m.text.empty()) return false;  // an empty text is never found
  SR_CHECK(matched >= 0 && static_cast<std::size_t>(matched) < m.text.size());
  int16_t k = matched;
  while (k > 0 && m.text[static_cast<std::size_t>(k)] != c)
    k = m.fallback[static_cast<std::size_t>(k - 1)];
  if (m.text[static_cast<std::size_t>(k)] == c) ++k;
  if (static_cast<std::size_t>(k) == m.text.size()) {
    matched = m.fallback[static_cast<std::size_t>(k - 1)];
    return true;
  }
  matched = k;
  return false;
}
}  // namespace

bool matcher_feed(TextMatcher& m, char c) { return matcher_step(m, m.matched, c); }

// --- the echo of what was typed ------------------------------------------------

namespace {

// A service that echoes what is typed sends the program's last line back
// ahead of its answer. Those characters are the program's own: no wait
// takes them for what it awaits (a prompt held in the line, a word a line
// is read for), though they are shown and captured like all received text.
// The echo is the typed line, the first time it comes after the typing:
// in the line under way when the line was typed (after a prompt without
// line end, say), with or without the service's text right behind it, or
// later as a whole line of its own; a later line that merely holds it (a
// refusal quoting it, a prompt that begins with it) is the service's. While what
// came could still be the start of the echo, it is held back from the
// wait; it goes on to it as soon as it shows it is not, or when a whole
// pass brings nothing more (a prompt the service waits at, not an echo,
// which comes as fast as the line was sent). A service that does not echo
// leaves the watch to lapse after kEchoLines other lines.
constexpr int16_t kEchoLines = 20;

struct EchoWatch {
  std::array<char, kWorkTextSize> line{};  // the line typed
  TextMatcher typed;        // over `line`: its fallback table finds where the echo may begin
  int16_t held = 0;         // characters held back: the typed line's first ones
  bool line_other = false;  // the received line has had characters of its own
  bool just_ended = false;  // the echo came whole with the last character
  bool swallowed = false;   // the echo was a line of its own, now dropped with its line end
  int16_t lines = 0;        // other lines received since the typing
  bool first_line = true;   // no line end since the typing: the echo may go on from it
};

EchoWatch echo;

// Hands on the first `n` held characters (the typed line's first n).
template <class Sink>
bool echo_release(EchoWatch& e, int16_t n, Sink& sink) {
  bool found = false;
  for (int16_t i = 0; i < n && !found; ++i) found = sink(e.typed.text[static_cast<std::size_t>(i)]);
  if (n > 0) e.line_other = true;
  return found;
}

// One received character (a line end as CR or LF) through the watch to
// `sink` (true: the wait has what it awaits).
template <class Sink>
bool echo_feed(EchoWatch& e, char c, Sink& sink) {
  const bool line_end = c == '\r' || c == '\n';
  e.swallowed = false;
  if (e.just_ended) {  // the echo's own line end goes with it
    e.just_ended = false;
    if (line_end && !e.line_other) {
      e.swallowed = true;
      return false;
    }
  }
  const auto length = static_cast<int16_t>(e.typed.text.size());
  if (length == 0) return sink(c);
  if (line_end) {
    if (e.held == length) {  // the typed line as a line of its own: the echo
      e.typed.text = {};
      e.held = 0;
      e.swallowed = !e.line_other;
      return e.line_other && sink(c);
    }
    const bool found = echo_release(e, e.held, sink);
    e.held = 0;
    e.line_other = false;
    e.first_line = false;
    if (++e.lines >= kEchoLines) e.typed.text = {};
    return found || sink(c);
  }
  // The longest end of the held characters and c that begins the typed
  // line stays held; what comes before it goes on.
  int16_t k = e.held == length ? e.typed.fallback[static_cast<std::size_t>(length - 1)] : e.held;
  while (k > 0 && e.typed.text[static_cast<std::size_t>(k)] != c)
    k = e.typed.fallback[static_cast<std::size_t>(k - 1)];
  if (e.typed.text[static_cast<std::size_t>(k)] == c) ++k;
  auto go = static_cast<int16_t>(e.held + 1 - k);  // of the held characters, then c
  // Past the first line, the echo starts a line.
  if (k > 0 && !e.first_line && (go > 0 || e.line_other)) {
    k = 0;
    go = static_cast<int16_t>(e.held + 1);
  }
  bool found = echo_release(e, std::min(go, e.held), sink);
  if (go > e.held) {
    e.line_other = true;
    found = found || sink(c);
  }
  e.held = k;
  // In the line under way the echo may have the service's text right
  // behind it; in a later line it is a line of its own (a prompt that
  // begins with the typed text is the service's).
  if (k == length && e.first_line) {
    e.typed.text = {};
    e.held = 0;
    e.just_ended = true;
  }
  return found;
}

// A pass that brought nothing: what is held is no echo on its way.
template <class Sink>
bool echo_quiet(EchoWatch& e, Sink& sink) {
  const bool found = echo_release(e, e.held, sink);
  e.held = 0;
  return found;
}

}  // namespace

void note_typed(const char* text) {
  copy_text(echo.line.data(), echo.line.size(), text);
  matcher_start(echo.typed, echo.line.data());
  echo.held = 0;
  echo.line_other = false;
  echo.just_ended = false;
  echo.swallowed = false;
  echo.lines = 0;
  echo.first_line = true;
}

// --- the keyboard inside a wait ---------------------------------------------

int16_t poll_abort_key() {
  if (kbd_hit()) {
    const int16_t key = kbd_read();
    if (is_abort_key(key)) {
      if (stop_requested() != 0) {
        report_stop_reason("stopped by %s", report_signal_name(stop_signal()));
      } else {
        report_stop_reason(key == kEsc ? "stopped by the ESC key"
                                       : "stopped by the apostrophe key (an abort key)");
      }
      stop_session();
      return 1;
    }
    // Cursor and editing keys (scan code * 256) have no byte for the line.
    if (key >= 0 && key <= 255) port_putc(session.port, key);
  }
  // A stop request whose ESC was taken as a key by something else (a
  // transfer's cancel watch) still stops the session.
  if (stop_requested() != 0) {
    report_stop_reason("stopped by %s", report_signal_name(stop_signal()));
    stop_session();
    return 1;
  }
  return 0;
}

// --- one pass ---------------------------------------------------------------

namespace {

// What a pass has stored (into the caller's buffer of kPassBufferSize
// bytes) and has still to show, and the idle check's trial of the wait's
// match over what was stored.
struct PassStore {
  char* text = nullptr;
  int stored = 0;
  bool showing = session.fax_line == 0;
  // What the pass shows goes to the screen in runs: whenever the receive
  // ring runs dry and when the pass ends, so the screen keeps up with the
  // line without a call per character.
  std::array<char, kPassBufferSize> shown;  // left unset: only shown_count bytes are read
  std::size_t shown_count = 0;
  // The idle check continues the wait's match over what this pass stored,
  // on a copy of its state: the wait itself feeds the pass again. nullptr
  // with the check off.
  const TextMatcher* awaited = nullptr;
  int16_t idle_matched = 0;
  EchoWatch idle_echo;  // the echo watch as the wait's, tried with the match
  int examined = 0;
};

void show_run(PassStore& p) {
  if (p.shown_count > 0) screen_write(std::string_view(p.shown.data(), p.shown_count));
  p.shown_count = 0;
}

// Whether the idle check finds the rest of the awaited text in what was
// stored since it last looked.
bool idle_found(PassStore& p) {
  if (p.awaited == nullptr) return false;
  auto sink = [&](char c) { return matcher_step(*p.awaited, p.idle_matched, c); };
  while (p.examined < p.stored) {
    if (echo_feed(p.idle_echo, p.text[p.examined++], sink)) return true;
  }
  return false;
}

// The marks of `n` characters stored from `at` on.
void mark_echoes(int at, const uint8_t* marks, int n) {
  for (int k = 0; k < n; ++k) {
    captures.secret_echo[static_cast<std::size_t>(at + k)] = marks[k];
    captures.echoes += marks[k];
  }
}

// What a run of received bytes did to its pass.
enum class RunEnd : int16_t { stored, unstored, line_end, cut };

// Shows and stores a run taken from the port, sized to fit the pass and
// ending at a CR at most: line_end at that CR, cut when the pass is full,
// otherwise unstored when some byte was neither stored nor an end (a NUL,
// a line feed), else stored.
// `marks` (nullptr when the run holds none) marks the bytes of the run that
// are a secret's echo; the characters stored from them are marked alike.
RunEnd store_run(PassStore& p, const uint8_t* got, const uint8_t* marks, int n) {
  // The screen's run is made room for the whole run, so each stretch below
  // can be copied unchecked (a stepwise copy may write past its stretch,
  // never past that room).
  SR_CHECK(p.stored + n <= kPassMaxStored && static_cast<std::size_t>(n) <= p.shown.size());
  if (p.showing && p.shown_count + static_cast<std::size_t>(n) > p.shown.size()) show_run(p);
  RunEnd end = RunEnd::stored;
  for (int i = 0; i < n; ++i) {
    // Printable text, the bulk of what comes, is shown and stored as it
    // came, a stretch at a time.
    const int len = static_cast<int>(byte_runs::copy_printable(
        got + i, static_cast<std::size_t>(n - i), reinterpret_cast<uint8_t*>(p.text + p.stored),
        p.showing ? reinterpret_cast<uint8_t*>(p.shown.data() + p.shown_count) : nullptr));
    if (len > 0) {
      SR_CHECK(p.stored + len <= kPassMaxStored);
      if (marks != nullptr) mark_echoes(p.stored, marks + i, len);
      if (p.showing) p.shown_count += static_cast<std::size_t>(len);
      p.stored += len;
      if (p.stored == kPassMaxStored) return RunEnd::cut;  // the run's last byte, by its length
      i += len - 1;
      continue;
    }
    const char c = static_cast<char>(got[i] & 0x7F);
    const CharClass cls = kByteClass[got[i]];
    if (cls == CharClass::line_end) return RunEnd::line_end;  // the run's last byte
    if (cls != CharClass::drop && p.showing) {
      if (p.shown_count == p.shown.size()) show_run(p);
      p.shown[p.shown_count++] = c;
    }
    if (cls == CharClass::show_store) {
      SR_CHECK(p.stored < kPassMaxStored);
      if (marks != nullptr) mark_echoes(p.stored, marks + i, 1);
      p.text[p.stored++] = c;
      if (p.stored == kPassMaxStored) return RunEnd::cut;  // the run's last byte, by its length
    } else {
      end = RunEnd::unstored;
    }
  }
  return end;
}

// A pass's deadline. Its clock starts when it first has to look at it:
// until then it has only taken bytes that were waiting, which takes
// microseconds, and a pass that ends at the line end of its first run
// reads no clock at all.
struct PassClock {
  int16_t ticks;
  uint32_t deadline = 0;
  bool started = false;
  bool expired() {
    if (!started) {
      deadline = tick_count() + static_cast<uint32_t>(ticks);
      started = true;
    }
    return deadline_reached(deadline);
  }
};

// The bytes of one pass, until its outcome; `keys_looked`: the caller has
// just looked at the keyboard, so the pass's first look waits for its first
// dry moment or its first kKeyLookBytes bytes.
PassOutcome take_pass(int16_t port, PassClock& clock, PassStore& p, bool keys_looked) {
  // The keyboard is looked at before the first byte, whenever the ring has
  // run dry, and every kKeyLookBytes bytes while they keep coming: a key
  // pressed meanwhile waits microseconds. Bytes are taken in runs that end
  // at a CR, so what follows a line end stays in the ring for the next pass.
  int run = keys_looked ? 1 : 0;  // bytes taken since the keyboard was last looked at
  int taken = 0;                  // bytes taken in the pass
  uint8_t got[kKeyLookBytes];
  uint8_t marks[kKeyLookBytes];
  for (;;) {
    if (run == 0 || run >= kKeyLookBytes) {
      run = 0;
      if (poll_abort_key()) return PassOutcome::stopped;
    }
    // No run can overfill the pass: each byte stores one character at most.
    const int most = std::min(kKeyLookBytes - run, kPassMaxStored - p.stored);
    int16_t n = port_read(port, got, static_cast<int16_t>(most), kCr);
    if (n == kPortNoByte) {
      run = 0;
      show_run(p);
      if (idle_found(p)) return PassOutcome::found;
      if (clock.expired()) return PassOutcome::time_out;
      // Sleep in the kit until bytes come or the tick ends (the keys and
      // the deadline need no closer look than once a tick), then take what
      // came as one run.
      const int room = std::min(kKeyLookBytes, kPassMaxStored - p.stored);
      n = port_read_wait(port, got, static_cast<int16_t>(room), kCr, 1);
      if (n == kPortNoByte) continue;
    }
    if (n < 0) return PassOutcome::cut;  // a port fault ends the pass like a cut line
    run += n;
    taken += n;
    const bool echoed = port_run_echoes(port, marks, n) > 0;
    switch (store_run(p, got, echoed ? marks : nullptr, n)) {
      case RunEnd::line_end: return PassOutcome::line_end;
      case RunEnd::cut: return PassOutcome::cut;
      case RunEnd::unstored:
        // Bytes that are never stored (NULs, line feeds) cannot fill the
        // pass: a stream of them still ends it at its deadline. A line's
        // own few (its LF) need no look at the clock.
        if (taken > kPassMaxStored && clock.expired()) return PassOutcome::time_out;
        break;
      case RunEnd::stored: break;
    }
  }
}

// How a pass ended, and how many characters it stored.
struct PassEnd {
  PassOutcome outcome;
  int length;
};

// One pass of `ticks` into `text` (kPassBufferSize bytes), terminated; with
// `idle_awaited`, the idle check continues that matcher's state.
PassEnd pass_of(int16_t port, int16_t ticks, char* text, const TextMatcher* idle_awaited,
                bool keys_looked) {
  PassStore p;  // default-initialised, so that its screen run is not cleared each pass
  p.text = text;
  p.awaited = idle_awaited;
  if (idle_awaited != nullptr) {
    p.idle_matched = idle_awaited->matched;
    p.idle_echo = echo;
  }
  captures.pass_text = text;
  if (captures.echoes > 0) captures.secret_echo.fill(0);
  captures.echoes = 0;
  PassClock clock{ticks};
  text[0] = 0;
  const PassOutcome outcome = take_pass(port, clock, p, keys_looked);
  show_run(p);
  text[p.stored] = 0;
  return {outcome, p.stored};
}

}  // namespace

PassOutcome receive_pass(int16_t port, int16_t ticks, char* pass_buffer, const TextMatcher* awaited,
                         bool idle_check) {
  return pass_of(port, ticks, pass_buffer, idle_check ? awaited : nullptr, false).outcome;
}

// --- capture ------------------------------------------------------------------

namespace {
// The chunk as the files get it: when it is the text of the pass just made
// and that has marks, a copy with each marked character written as "*".
// The marks serve that one capture: a later chunk in the same buffer is
// another text.
const char* masked(const char* chunk, std::size_t length, char (&copy)[kPassBufferSize]) {
  const bool marked = chunk == captures.pass_text && captures.echoes > 0;
  captures.pass_text = nullptr;
  if (!marked) return chunk;
  std::memcpy(copy, chunk, length);
  for (std::size_t i = 0; i < length; ++i) {
    if (captures.secret_echo[i] != 0) copy[i] = '*';
  }
  return copy;
}

// capture_received for a chunk whose length is known (at most
// kPassBufferSize - 3).
void capture_chunk(char* chunk, std::size_t length, PassOutcome outcome) {
  SR_CHECK(length <= kPassBufferSize - 3);
  if (length > 0) {
    // The last text received, for a report that names what came.
    const std::size_t kept = std::min(length, captures.last_text.size() - 1);
    std::memcpy(captures.last_text.data(), chunk, kept);
    captures.last_text[kept] = 0;
  }
  if (outcome == PassOutcome::line_end || outcome == PassOutcome::cut) {
    chunk[length++] = '\r';
    chunk[length++] = '\n';
    chunk[length] = 0;
  }
  if (length == 0) return;
  char copy[kPassBufferSize];
  const char* written = masked(chunk, length, copy);
  errno = 0;
  const bool log_ok = write_chunk(session.session_log, written, length);
  const int log_error = errno;
  const bool capture_ok = log_ok && write_chunk(session.capture_file, written, length);
  if (!log_ok || !capture_ok) {
    const int error = !log_ok ? log_error : errno;
    report_stop_reason("%s cannot be written: %s", !log_ok ? "Session.TMP" : captures.name.data(),
                       error != 0 ? std::strerror(error) : "the write took nothing");
    capture_write_failed();
  }
}
}  // namespace

const char* last_received_text() { return captures.last_text.data(); }

void forget_received_text() { captures.last_text[0] = 0; }

void capture_received(char* chunk, PassOutcome outcome) {
  capture_chunk(chunk, strnlen(chunk, kPassBufferSize - 3), outcome);
}

void capture_write_failed() {
  for (int i = 0; i < 3; ++i) console_bell();
  screen_write("\nFile WRITE Problem!  Aborting Session!\n");
  stop_session();
  port_puts(session.port, "", 3);  // leaves now: the session ends without another read
}

// Both files are written a whole pass at a time and flushed at once, so
// their streams keep no buffer: each pass goes straight to one write().
namespace {
std::FILE* open_unbuffered(const char* name) {
  std::FILE* f = std::fopen(name, "wb");
  if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}
}  // namespace

int16_t open_session_log() {
  note_typed("");  // a new session: nothing typed yet
  session.session_log = open_unbuffered("Session.TMP");
  return session.session_log != nullptr ? 0 : 1;
}

int16_t open_capture(const char* name) {
  if (session.capture_file != nullptr) std::fclose(session.capture_file);
  copy_text(captures.name.data(), captures.name.size(), name);
  session.capture_file = open_unbuffered(name);
  return session.capture_file != nullptr ? 0 : 1;
}

void close_capture() {
  if (session.capture_file == nullptr) return;
  const bool flushed = std::fflush(session.capture_file) == 0;
  const bool closed = std::fclose(session.capture_file) == 0;
  session.capture_file = nullptr;
  if (!flushed || !closed) screen_write("\nFile Close Problem!\n");
}

// --- the waits ------------------------------------------------------------------

namespace {

// How a wait ended: its result, and whether it gave up because its passes
// ran out (rather than by a stop, a key or what it waited for).
struct WaitEnd {
  int16_t result = 1;
  bool ran_out = false;
  int32_t counted = 0;      // passes that counted against the wait's allowance before its end
  bool line_bound = false;  // it gave up after kLoopLines busy passes, not its count
};

// The checks before each pass of a wait: 0 when the pass runs; otherwise
// what the wait gives: 1 when the session has stopped, `stopped` when an
// abort key was waiting or, with `watch_line`, the carrier is gone.
int16_t before_pass(int16_t stopped, bool watch_line) {
  if (session.running == 0) return 1;
  if (watch_line && session.watch_carrier == 1 && !carrier_present(session.port)) {
    report_stop_reason("carrier lost (the modem or the far end hung up)");
    stop_session();
    return stopped;
  }
  if (poll_abort_key()) return stopped;
  return 0;
}

// One pass of a wait, just after its look at the keyboard, and its capture.
// `awaited`: text mode's matcher, continued by the pass's idle check.
PassOutcome captured_pass(int16_t ticks, char* pass, const TextMatcher* awaited) {
  const PassEnd end = pass_of(session.port, ticks, pass, awaited, true);
  capture_chunk(pass, static_cast<std::size_t>(end.length), end.outcome);
  return end.outcome;
}

// A pass no wait looks into still goes past the echo watch.
void pass_echo(const char* pass) {
  auto none = [](char) { return false; };
  for (const char* p = pass; *p; ++p) echo_feed(echo, *p, none);
  if (pass[0] == 0) echo_quiet(echo, none);
}

// Time mode: `count` passes of 20 ticks, every one counted. A count of 0
// makes one pass and gives 1 whatever happens in it, in every mode.
WaitEnd time_wait(int32_t count) {
  const int16_t stopped = count == 0 ? 1 : -1;
  char pass[kPassBufferSize];
  for (;;) {
    if (const int16_t r = before_pass(stopped, false); r != 0) return {r};
    captured_pass(kTimePassTicks, pass, nullptr);
    pass_echo(pass);
    if (--count <= 0) return {1, true};
  }
}

// Text mode: 40-tick passes until `text` has been received.
WaitEnd text_wait(const char* text, int32_t count) {
  if (count == 0) return time_wait(0);
  session.prompt_state = 0;
  TextMatcher matcher;
  matcher_start(matcher, text);
  // Only quiet passes count, so a service that kept sending lines would
  // hold the wait for ever: it also gives up after as many busy passes as
  // any reading loop takes lines, which no real listing or forum reaches.
  int32_t busy = 0;
  const int32_t allowed = count;
  char pass[kPassBufferSize];
  for (;;) {
    if (const int16_t r = before_pass(-1, false); r != 0) return {r};
    const PassOutcome outcome = captured_pass(kTextPassTicks, pass, &matcher);
    if (session.running == 0) return {1};
    if (outcome == PassOutcome::found) return {0, false, allowed - count};
    auto sink = [&](char c) { return matcher_feed(matcher, c); };
    for (const char* p = pass; *p; ++p) {
      if (echo_feed(echo, *p, sink)) return {0, false, allowed - count};
    }
    if (pass[0] == 0 && echo_quiet(echo, sink)) return {0, false, allowed - count};
    if (outcome == PassOutcome::time_out) {
      if (--count <= 0) return {1, true};
    } else if (++busy >= kLoopLines) {
      return {1, true, 0, true};
    }
  }
}

// Line mode: 40-tick passes assembling one line in `line` (kLineBufferSize
// bytes), or a prompt ending in ":" once the line falls quiet.
WaitEnd line_wait(char* line, int32_t count) {
  if (count == 0) return time_wait(0);
  int copied = 0;  // characters assembled in the caller's buffer
  const int32_t allowed = count;
  char pass[kPassBufferSize];
  for (;;) {
    if (const int16_t r = before_pass(-1, true); r != 0) return {r};
    const PassOutcome outcome = captured_pass(kTextPassTicks, pass, nullptr);
    bool brought = pass[0] != 0;
    if (outcome != PassOutcome::time_out) std::strcat(pass, "\r");
    // A line end completes the line (the sink says so); other characters
    // are copied, a ":" marking a prompt.
    auto sink = [&](char c) {
      if (c == '\r' || c == '\n') return true;
      if (c == ':') session.prompt_state = 1;
      if (copied < kLineMax) line[copied++] = c;
      return false;
    };
    for (const char* p = pass; *p; ++p) {
      if (echo_feed(echo, *p, sink)) {
        line[copied] = 0;
        session.prompt_state = 0;
        return {0, false, allowed - count};
      }
      if (echo.swallowed) break;  // the pass brought the echo's line only
    }
    if (!brought && echo.held > 0) {
      brought = true;
      if (echo_quiet(echo, sink)) {
        line[copied] = 0;
        session.prompt_state = 0;
        return {0, false, allowed - count};
      }
    }
    line[copied] = 0;
    if (brought && session.prompt_state == 1 && port_query(session.port, kQueryRxEmpty) == 1) {
      session.prompt_state = 0;
      return {1, false, allowed - count};
    }
    if (--count <= 0) return {1, true};
  }
}

// The wait's result, after a reason for the report when it gave up, or its
// margin when it was answered: the pass that brought the answer counts as
// used, since one pass fewer would have given up.
int16_t noted_wait(const WaitEnd& end, const char* awaited, int32_t count, uint32_t started) {
  if (session.running == 1 && end.line_bound) {
    report_wait_bound(awaited, kLoopLines, tick_count() - started);
  } else if (session.running == 1 && end.ran_out && end.result != 0) {
    report_wait_gave_up(awaited, count, tick_count() - started);
  } else if (session.running == 1 && !end.ran_out && count > 0) {
    margin_note(awaited, end.counted + 1, count, tick_count() - started);
  }
  return end.result;
}

}  // namespace

int16_t receive_wait(int32_t count, char* text, ReceiveMode mode) {
  switch (mode) {
    case ReceiveMode::text: return text_wait(text, count).result;
    case ReceiveMode::line: return line_wait(text, count).result;
    case ReceiveMode::time: break;
  }
  return time_wait(count).result;
}

int16_t wait_time(int32_t count) { return time_wait(count).result; }

int16_t wait_for_text(const char* text, int32_t count) {
  const uint32_t started = tick_count();
  return noted_wait(text_wait(text, count), text, count, started);
}

int16_t read_line(char* buffer, int32_t count) {
  const uint32_t started = tick_count();
  return noted_wait(line_wait(buffer, count), nullptr, count, started);
}

// --- helpers the watchers and the upload share -------------------------------

void upper_in_place(char* text) {
  for (; *text; ++text) *text = upper(*text);
}

int16_t contains_nocase(char* text, char* pattern) {
  upper_in_place(text);
  upper_in_place(pattern);
  return std::strstr(text, pattern) != nullptr ? 1 : 0;
}

int16_t contains_nocase(char* text, const char* pattern) {
  upper_in_place(text);
  return occurs_nocase(text, pattern) ? 1 : 0;
}
