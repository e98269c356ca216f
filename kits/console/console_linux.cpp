// SPDX-License-Identifier: MIT
// The console kit on Linux: ticks on the monotonic clock, the keyboard on
// standard input, the screen on standard output, and the idle sleep that
// every kit operation shares with the serial kit (kit_wait.h).
//
// Keyboard modes. A terminal on standard input is switched to raw,
// non-echoing input for the run, read only when poll says a byte is there; its bytes go through the
// key decoder. Ctrl+C still raises SIGINT there, so that it ends a session like ESC; Ctrl+\ and
// Ctrl+Z are plain keys (no core dump, no suspension with the terminal left raw). Anything else on
// standard input is a stream: each byte one key, until its end. Before console_open no key ever
// comes.
//
// Signals. SIGINT, SIGTERM and SIGHUP each arrive as one ESC key and wake a
// sleeping poll through a self-pipe. A program that does not end after two
// of them is ended by the third: the terminal and the serial device get
// their settings back, the program says its last words and the process
// exits with 128 + the signal. The other signals that end a process
// (SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ and the faults) do the same
// and then end it as the signal itself would, core dump included; one that
// was ignored when the program started stays ignored.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kits/console/console_kit.h"
#include "kits/console/key_decoder.h"
#include "kits/console/kit_wait.h"
#include "kits/console/tick_time.h"
#include "kits/support/write_all.h"

namespace {

// How long the rest of an escape sequence may take to arrive after its ESC.
constexpr int64_t kEscapeWaitNs = 50'000'000;
// How often the pump of other kit operations looks at standard input: often
// enough for a typist, rarely enough that a byte stream on the line does not
// pay a system call per byte for it. The keyboard's own operations look
// every time.
constexpr int64_t kKeyboardLookNs = 1'000'000;
// The clock is read for that only every so many pumps: a read of the clock
// per kit call is a large share of a byte's cost in a transfer.
constexpr int kKeyboardLookCalls = 64;
// kbd_hit looks at standard input itself at every call, except while the
// line keeps the program busy (a kit call made progress within the last
// few kbd_hit calls): then on every so many calls. A receive pass asks it once per
// byte, and a poll per byte would cost more than the byte.
constexpr int kKeyboardHitLookCalls = 256;
constexpr int kBusyHits = 8;
// Signals that end the process when the program has not ended by itself.
constexpr int kFatalSignalCount = 3;
constexpr std::array<int, 3> kSessionSignals = {SIGINT, SIGTERM, SIGHUP};
// Signals whose default ends the process; the faults among them cannot be
// ignored meaningfully and are always caught.
constexpr std::array<int, 10> kEndingSignals = {SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ,
                                                SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGABRT};
constexpr bool is_fault(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGABRT;
}
// Room for the fault handler when the fault is a stack overflow.
constexpr std::size_t kAltStackSize = 64 * 1024;

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * kNsPerSecond + ts.tv_nsec;
}

// Program start, for tick_count.
const int64_t start_ns = monotonic_ns();

enum class KeyMode { none, terminal, stream };

struct Keyboard {
  bool open = false;
  KeyMode mode = KeyMode::none;
  bool at_end = true;  // no further byte can come from standard input
  bool atexit_done = false;
  termios saved{};
  std::array<uint8_t, 256> bytes{};  // read from standard input, not yet keys
  std::size_t count = 0;
  int16_t peeked_key = 0;                     // a decoded key kbd_hit reported, still in `bytes`
  uint8_t peeked_used = 0;                    // its length; 0 when none
  int signals_delivered = 0;                  // ESC keys already handed out for signals
  int signals_noted = 0;                      // signals already counted as progress
  int64_t last_look_ns = -kKeyboardLookNs;    // when the pump last read standard input
  int calls_since_look = kKeyboardLookCalls;  // pumps since the clock was last asked
  int hit_calls_left = 0;                     // kbd_hit calls until it looks itself
  struct sigaction old_actions[kSessionSignals.size()]{};
  struct sigaction old_ending[kEndingSignals.size()]{};
  bool ending_caught[kEndingSignals.size()]{};
  struct sigaction old_sigpipe {};
};

struct Idle {
  int fruitless = 0;
  bool progress = false;
  int busy_hits = 0;  // kbd_hit calls still counted as busy since the last progress
  int64_t last_tick = -1;
};

Keyboard kbd;
Idle idle;

// Shared with the signal handler.
std::atomic<int> signals_received{0};
std::atomic<int> first_signal{0};  // the first stop request's signal
std::atomic<bool> terminal_saved{false};
std::atomic<const PortWaitHook*> port_hook{nullptr};
std::atomic<void (*)()> last_words{nullptr};
int signal_pipe[2] = {-1, -1};
alignas(16) std::array<char, kAltStackSize> alt_stack;

// --- standard input ------------------------------------------------------------

// Whether poll should watch standard input: a byte can still come and there
// is room for it.
bool keyboard_accepting() {
  return kbd.open && kbd.mode != KeyMode::none && !kbd.at_end && kbd.count < kbd.bytes.size();
}

// Reads what standard input holds without ever blocking: a zero-time poll
// first, then one read of what is there. O_NONBLOCK is not used: the
// descriptor is usually shared with standard output (one terminal opened
// once), and screen output must keep blocking rather than fail.
void read_keyboard() {
  while (keyboard_accepting()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    const ssize_t n =
        read(STDIN_FILENO, kbd.bytes.data() + kbd.count, kbd.bytes.size() - kbd.count);
    if (n > 0) {
      kbd.count += static_cast<std::size_t>(n);
      idle.progress = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    kbd.at_end = true;  // end of input, a hung-up terminal or an error
    return;
  }
}

void drop_bytes(std::size_t n) {
  std::memmove(kbd.bytes.data(), kbd.bytes.data() + n, kbd.count - n);
  kbd.count -= n;
}

// Waits up to kEscapeWaitNs for further bytes of an escape sequence.
void wait_for_sequence() {
  const int64_t until = monotonic_ns() + kEscapeWaitNs;
  const std::size_t had = kbd.count;
  while (kbd.count == had && keyboard_accepting()) {
    const int64_t left = until - monotonic_ns();
    if (left <= 0) return;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const timespec ts{static_cast<time_t>(left / kNsPerSecond),
                      static_cast<long>(left % kNsPerSecond)};
    if (ppoll(&p, 1, &ts, nullptr) <= 0) return;
    read_keyboard();
  }
}

// The next key, taken from the buffer when `take`. False when none waits.
bool next_key(int16_t& key, bool take) {
  if (!kbd.open) return false;
  if (signals_received.load() > kbd.signals_delivered) {
    key = kKeyEsc;
    if (take) ++kbd.signals_delivered;
    return true;
  }
  if (kbd.peeked_used > 0) {
    key = kbd.peeked_key;
    if (take) {
      drop_bytes(kbd.peeked_used);
      kbd.peeked_used = 0;
    }
    return true;
  }
  for (int bound = 0; kbd.count > 0 && bound < 1024; ++bound) {
    if (kbd.mode != KeyMode::terminal) {
      key = kbd.bytes[0];
      if (take) drop_bytes(1);
      return true;
    }
    DecodedKey d = decode_terminal_key({kbd.bytes.data(), kbd.count}, !kbd.at_end);
    // A sequence begun: give its rest a short while after each new byte;
    // once nothing more comes, what is there is decoded as it stands.
    while (d.used == 0) {
      const std::size_t had = kbd.count;
      wait_for_sequence();
      d = decode_terminal_key({kbd.bytes.data(), kbd.count}, kbd.count != had && !kbd.at_end);
    }
    if (d.key == kKeyDropped) {
      drop_bytes(d.used);
      continue;
    }
    key = d.key;
    if (take) {
      drop_bytes(d.used);
    } else {
      // What kbd_hit saw is what kbd_read gets, whatever arrives between.
      kbd.peeked_key = d.key;
      kbd.peeked_used = d.used;
    }
    return true;
  }
  return false;
}

// --- signals -------------------------------------------------------------------

void restore_terminal_now() {
  if (terminal_saved.load()) { tcsetattr(STDIN_FILENO, TCSANOW, &kbd.saved); }
}

// The process is about to end from a signal handler: what it changed
// outside itself is put back, then the program has its last words.
void put_back_before_ending() {
  restore_terminal_now();
  if (const PortWaitHook* hook = port_hook.load(); hook && hook->emergency_restore) {
    hook->emergency_restore();
  }
  if (void (*words)() = last_words.exchange(nullptr)) words();
}

void on_session_signal(int sig) {
  const int saved_errno = errno;
  int none = 0;
  first_signal.compare_exchange_strong(none, sig);
  const int n = signals_received.fetch_add(1) + 1;
  if (n >= kFatalSignalCount) {
    put_back_before_ending();
    _exit(128 + sig);
  }
  if (signal_pipe[1] >= 0) {
    const char c = 1;
    [[maybe_unused]] const ssize_t w = write(signal_pipe[1], &c, 1);
  }
  errno = saved_errno;
}

// A signal that ends the process: put back, then the signal's own ending
// under the default disposition, which the handler's return delivers (a
// fault's instruction faults again there), so the status and any core dump
// are the signal's.
void on_ending_signal(int sig) {
  const int saved_errno = errno;
  put_back_before_ending();
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved_errno;
}

void catch_ending_signals() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t mine{};
    mine.ss_sp = alt_stack.data();
    mine.ss_size = alt_stack.size();
    sigaltstack(&mine, nullptr);
  }
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : kSessionSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kEndingSignals) sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_ONSTACK;
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    const int sig = kEndingSignals[i];
    kbd.ending_caught[i] = false;
    if (sigaction(sig, nullptr, &kbd.old_ending[i]) != 0) continue;
    if (!is_fault(sig) && kbd.old_ending[i].sa_handler == SIG_IGN) continue;
    kbd.ending_caught[i] = sigaction(sig, &action, nullptr) == 0;
  }
}

void release_ending_signals() {
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (kbd.ending_caught[i]) sigaction(kEndingSignals[i], &kbd.old_ending[i], nullptr);
    kbd.ending_caught[i] = false;
  }
}

void drain_signal_pipe() {
  char scratch[64];
  while (signal_pipe[0] >= 0 && read(signal_pipe[0], scratch, sizeof scratch) > 0) {}
}

// The self-pipe for signals, on descriptors above the standard three (one
// of which may be closed and must stay so).
bool make_signal_pipe() {
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  for (int& fd : p) {
    if (fd > STDERR_FILENO) continue;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    fd = moved;
  }
  if (p[0] < 0 || p[1] < 0) {
    if (p[0] >= 0) close(p[0]);
    if (p[1] >= 0) close(p[1]);
    return false;
  }
  signal_pipe[1] = p[1];
  signal_pipe[0] = p[0];
  return true;
}

void close_at_exit() { console_close(); }

// --- screen ----------------------------------------------------------------------

// The longest formatted text shown on a terminal.
constexpr std::size_t kScreenTextSize = 1024;

// Whether standard output is a terminal; looked at once, since it cannot
// change during a run.
bool screen_is_terminal() {
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return terminal;
}

// The screen keeps a buffer of its own in place of stdio's: a receive pass
// shows every line with a call, and stdio's path costs several times the
// copy, on one thread as on two. It holds text
// as stdio would: until it is full, until the program sleeps or ends, and
// on a terminal until a line ends. Written from the main thread alone.
struct ScreenBuffer {
  std::array<char, 8192> bytes{};
  std::size_t count = 0;
  bool flushed_at_exit = false;
};
ScreenBuffer screen;

// What fails to reach the screen (closed, gone, full) is lost, as a
// stream's would be.
void screen_flush() {
  const std::size_t n = screen.count;
  screen.count = 0;
  if (n > 0) write_all(STDOUT_FILENO, screen.bytes.data(), n);
}

void screen_append(const char* data, std::size_t n) {
  if (!screen.flushed_at_exit) {
    screen.flushed_at_exit = true;
    std::atexit(screen_flush);
  }
  if (n > screen.bytes.size() - screen.count) {
    screen_flush();
    if (n > screen.bytes.size()) {
      write_all(STDOUT_FILENO, data, n);
      return;
    }
  }
  std::memcpy(screen.bytes.data() + screen.count, data, n);
  screen.count += n;
}

}  // namespace

// --- the idle rule (kit_wait.h) ----------------------------------------------------

void kit_set_port_hook(const PortWaitHook* hook) { port_hook.store(hook); }

void kit_note_progress() {
  idle.progress = true;
  idle.busy_hits = kBusyHits;
}

int64_t kit_now_ns() { return monotonic_ns() - start_ns; }

int64_t kit_tick() { return tick_at_ns(kit_now_ns()); }

void kit_pump() {
  const PortWaitHook* hook = port_hook.load();
  if (hook && hook->pump && hook->pump()) idle.progress = true;
  if (++kbd.calls_since_look >= kKeyboardLookCalls) {
    kbd.calls_since_look = 0;
    const int64_t now = kit_now_ns();
    if (now - kbd.last_look_ns >= kKeyboardLookNs) {
      kbd.last_look_ns = now;
      read_keyboard();
    }
  }
  // A signal is news once; its ESC waiting untaken must not keep a loop
  // that never reads keys from sleeping.
  if (const int n = signals_received.load(); n != kbd.signals_noted && kbd.open) {
    kbd.signals_noted = n;
    idle.progress = true;
  }
}

void kit_sleep(int64_t max_ns) {
  screen_flush();
  const int64_t now = kit_now_ns();
  int64_t wait = tick_start_ns(tick_at_ns(now) + 1) - now;
  if (max_ns >= 0 && max_ns < wait) wait = max_ns;
  if (wait > 0) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    if (signal_pipe[0] >= 0) fds[n++] = {signal_pipe[0], POLLIN, 0};
    const nfds_t keyboard_at = n;
    if (keyboard_accepting()) fds[n++] = {STDIN_FILENO, POLLIN, 0};
    const nfds_t port_at = n;
    const PortWaitHook* hook = port_hook.load();
    short events = 0;
    const int port_fd = (hook && hook->poll_fd) ? hook->poll_fd(&events) : -1;
    if (port_fd >= 0) fds[n++] = {port_fd, events, 0};
    const timespec ts{static_cast<time_t>(wait / kNsPerSecond),
                      static_cast<long>(wait % kNsPerSecond)};
    const int ready = ppoll(fds.data(), n, &ts, nullptr);
    if (ready >= 0 && keyboard_at < port_at && (ready == 0 || fds[keyboard_at].revents == 0)) {
      // The sleep has looked at the keyboard: nothing waited as it ended,
      // which stands for the pump's look and kbd_hit's own alike.
      kbd.last_look_ns = kit_now_ns();
      kbd.calls_since_look = 0;
      kbd.hit_calls_left = kKeyboardHitLookCalls;
    }
    if (ready > 0) {
      if (port_fd >= 0 && fds[port_at].revents != 0 && hook->poll_result) {
        hook->poll_result(fds[port_at].revents);
      }
      if (keyboard_at < port_at && fds[keyboard_at].revents != 0) {
        // Input woke us: read it now, or the next poll returns at once
        // again until the pump's own look at standard input is due.
        kbd.last_look_ns = -kKeyboardLookNs;
        kbd.calls_since_look = kKeyboardLookCalls;
        kbd.hit_calls_left = 0;
        if ((fds[keyboard_at].revents & (POLLHUP | POLLERR | POLLNVAL)) &&
            !(fds[keyboard_at].revents & POLLIN)) {
          kbd.at_end = true;
        }
      }
      if (fds[0].revents != 0 && signal_pipe[0] >= 0) drain_signal_pipe();
    }
  }
  kit_pump();
}

void kit_step() {
  kit_pump();
  if (idle.progress) {
    idle.progress = false;
    idle.fruitless = 0;
    return;
  }
  if (++idle.fruitless >= kKitIdleCalls) {
    idle.fruitless = 0;
    kit_sleep(-1);
  }
}

// --- console kit -------------------------------------------------------------------

uint32_t tick_count() {
  kit_step();
  const int64_t t = tick_at_ns(kit_now_ns());
  if (t != idle.last_tick) {
    idle.last_tick = t;
    idle.progress = true;
  }
  return static_cast<uint32_t>(t);
}

int16_t ticks_wait(int16_t ticks) {
  kit_pump();
  if (ticks <= 0) return 0;
  const int64_t target = tick_at_ns(kit_now_ns()) + ticks;
  while (tick_at_ns(kit_now_ns()) < target) kit_sleep(-1);
  return 0;
}

void sleep_seconds(int16_t seconds) {
  kit_pump();
  if (seconds <= 0) return;
  const int64_t until = kit_now_ns() + int64_t{seconds} * kNsPerSecond;
  for (int64_t left; (left = until - kit_now_ns()) > 0;) kit_sleep(left);
}

int16_t kbd_hit() {
  kit_step();
  const bool busy = idle.busy_hits > 0;
  if (busy) --idle.busy_hits;
  if (!busy || --kbd.hit_calls_left < 0) {
    kbd.hit_calls_left = kKeyboardHitLookCalls;
    read_keyboard();
  }
  int16_t key = 0;
  return next_key(key, false) ? 1 : 0;
}

int16_t kbd_read() {
  for (;;) {
    kit_pump();
    read_keyboard();
    int16_t key = 0;
    if (next_key(key, true)) {
      idle.progress = true;
      kbd.hit_calls_left = 0;
      return key;
    }
    if (!keyboard_accepting() && kbd.count == 0) return 0;  // no key can come
    kit_sleep(-1);
  }
}

void console_set_last_words(void (*words)()) { last_words.store(words); }

int16_t stop_requested() { return signals_received.load() > 0 ? 1 : 0; }

int16_t stop_signal() {
  return stop_requested() != 0 ? static_cast<int16_t>(first_signal.load()) : 0;
}

void console_bell() { screen_putc('\a'); }

void screen_write(std::string_view text) {
  if (!screen_is_terminal()) {
    screen_append(text.data(), text.size());
    return;
  }
  // Received text is 7-bit (bit 7 cleared), so ESC is the only byte that
  // can begin a control sequence (0x9B never comes); with it made visible,
  // whatever follows it is plain text.
  const bool line_ends = text.find('\n') != std::string_view::npos;
  while (!text.empty()) {
    const std::size_t esc = text.find('\x1b');
    screen_append(text.data(), std::min(esc, text.size()));
    if (esc == std::string_view::npos) break;
    screen_append("^[", 2);
    text.remove_prefix(esc + 1);
  }
  if (line_ends) screen_flush();
}

void screen_putc(char c) { screen_write(std::string_view(&c, 1)); }

void screen_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // The program's texts are short lines: one longer than this is cut on a
  // terminal, and written straight (after what waits) anywhere else.
  std::array<char, kScreenTextSize> text{};
  const int n = std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  if (n >= static_cast<int>(text.size()) && !screen_is_terminal()) {
    screen_flush();
    vdprintf(STDOUT_FILENO, format, again);
  } else if (n > 0) {
    screen_write({text.data(), std::min(static_cast<std::size_t>(n), text.size() - 1)});
  }
  va_end(again);
}

void clock_local_time(int16_t& hour, int16_t& minute) {
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    hour = 0;
    minute = 0;
    return;
  }
  hour = static_cast<int16_t>(local.tm_hour);
  minute = static_cast<int16_t>(local.tm_min);
}

void clock_local_date_time(LocalDateTime& t) {
  const time_t now = time(nullptr);
  tm local{};
  t = LocalDateTime{};
  if (localtime_r(&now, &local) == nullptr) return;
  t.year = static_cast<int16_t>(local.tm_year + 1900);
  t.month = static_cast<int16_t>(local.tm_mon + 1);
  t.day = static_cast<int16_t>(local.tm_mday);
  t.hour = static_cast<int16_t>(local.tm_hour);
  t.minute = static_cast<int16_t>(local.tm_min);
  t.second = static_cast<int16_t>(local.tm_sec);
  t.zone_minutes = static_cast<int16_t>(local.tm_gmtoff / 60);
}

namespace {

// Standard input as the keyboard: a terminal switched to raw input, a
// stream, or none at all. 0, or -1 when a terminal could not be switched
// (its keys then still come, undecoded).
int16_t open_keyboard(int flags) {
  kbd.count = 0;
  kbd.peeked_used = 0;
  kbd.hit_calls_left = 0;
  if (flags < 0) {
    kbd.mode = KeyMode::none;  // no standard input at all
    kbd.at_end = true;
    return 0;
  }
  kbd.at_end = false;
  if (!isatty(STDIN_FILENO)) {
    kbd.mode = KeyMode::stream;
    return 0;
  }
  kbd.mode = KeyMode::terminal;
  int16_t result = 0;
  if (tcgetattr(STDIN_FILENO, &kbd.saved) == 0) {
    termios raw = kbd.saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
    raw.c_lflag |= ISIG;
    raw.c_cc[VQUIT] = _POSIX_VDISABLE;
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    terminal_saved.store(true);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
      restore_terminal_now();
      terminal_saved.store(false);
      result = -1;
    }
  } else {
    result = -1;
  }
  if (result != 0) kbd.mode = KeyMode::stream;
  return result;
}

// SIGINT, SIGTERM and SIGHUP as ESC keys, the other ending signals caught
// for an orderly end, and the count of them started afresh.
void catch_signals() {
  signals_received.store(0);
  first_signal.store(0);
  kbd.signals_delivered = 0;
  kbd.signals_noted = 0;
  struct sigaction action {};
  action.sa_handler = on_session_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : kSessionSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kEndingSignals) {
    if (!is_fault(sig)) sigaddset(&action.sa_mask, sig);
  }
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSessionSignals.size(); ++i) {
    sigaction(kSessionSignals[i], &action, &kbd.old_actions[i]);
  }
  catch_ending_signals();
}

// A screen that goes away (standard output a pipe whose reader left) must
// not end a session on the line: its writes fail instead.
void ignore_lost_screen() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &kbd.old_sigpipe);
}

}  // namespace

int16_t console_open() {
  if (kbd.open) return 0;
  // Standard input is looked at first: the pipe must not take its place.
  const int flags = fcntl(STDIN_FILENO, F_GETFL);
  const bool piped = signal_pipe[0] >= 0 || make_signal_pipe();
  const int16_t keyboard = open_keyboard(flags);
  catch_signals();
  ignore_lost_screen();
  // However the program ends, the terminal gets its settings back.
  if (!kbd.atexit_done) {
    std::atexit(close_at_exit);
    kbd.atexit_done = true;
  }
  kbd.open = true;
  return piped && keyboard == 0 ? 0 : -1;
}

void console_close() {
  if (!kbd.open) return;
  screen_flush();
  restore_terminal_now();
  terminal_saved.store(false);
  for (std::size_t i = 0; i < kSessionSignals.size(); ++i) {
    sigaction(kSessionSignals[i], &kbd.old_actions[i], nullptr);
  }
  release_ending_signals();
  sigaction(SIGPIPE, &kbd.old_sigpipe, nullptr);
  kbd.open = false;
  kbd.mode = KeyMode::none;
  kbd.at_end = true;
  kbd.count = 0;
  kbd.peeked_used = 0;
}
