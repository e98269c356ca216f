// SPDX-License-Identifier: MIT
#include "tests/support/pty_fixture.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace ptytest {

// Opens a pseudo-terminal pair, aborting the test program if that fails, and plays a typing plan
// over its master side. Typist::run_for keeps turning through three steps: match the next cue,
// send one due byte, then poll the master until the next key or the deadline. Its place in the
// plan and the screen text outlast the call, so a later run_for carries on from there.
Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
  slave_path_ = ptsname(master_);
  // Without a slave open somewhere, the master reports a hang-up; this one
  // is never read or written.
  slave_keeper_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
  if (slave_keeper_ < 0) std::abort();
  // Cooked with echo, as a fresh terminal is: the kit must change it all.
  termios t{};
  tcgetattr(slave_keeper_, &t);
  t.c_lflag |= ECHO | ICANON;
  tcsetattr(slave_keeper_, TCSANOW, &t);
}

Pty::~Pty() {
  close_master();
  if (slave_keeper_ >= 0) close(slave_keeper_);
}

void Pty::close_master() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

bool Pty::write_all(const void* data, std::size_t size) const {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(master_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The terminal's buffer is full: wait up to 100 ms for room, then try the same bytes again.
      pollfd w{master_, POLLOUT, 0};
      poll(&w, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string Pty::read_for(int ms, std::size_t limit) const {
  std::string got;
  const double until = wall_seconds() + ms / 1000.0;
  char buf[4096];
  while (got.size() < limit) {
    const int left = static_cast<int>((until - wall_seconds()) * 1000);
    if (left <= 0) break;
    // Recomputed each turn, so steady output cannot stretch the total wait beyond `ms`.
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    const ssize_t n = read(master_, buf, std::min(sizeof buf, limit - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

Typist::Typist(std::vector<Keystroke> plan, int gap_ms) : plan_(std::move(plan)), gap_ms_(gap_ms) {}

void Typist::run_for(int ms) {
  const double until = wall_seconds() + ms / 1000.0;
  for (;;) {
    // A new cue is looked for only once the keys of the one before are all typed.
    while (due_.empty() && next_ < plan_.size()) {
      const Keystroke& k = plan_[next_];
      if (!k.file.empty()) {
        if (testsupport::read_file(k.file).find(k.cue) == std::string::npos) break;
      } else {
        const std::size_t at = screen_.find(k.cue, seen_);
        if (at == std::string::npos) break;
        // Searching on from the end of the match keeps one prompt from answering two cues: a
        // five-character cue found at 10 moves seen_ to 15. A cue found in a file leaves seen_
        // alone.
        seen_ = at + k.cue.size();
      }
      due_ = plan_[next_++].keys;
      // A keystroke without keys only waits for its cue; it counts as typed at once and the loop
      // goes on to the next.
      if (due_.empty()) ++done_;
    }
    const double now = wall_seconds();
    if (!due_.empty() && now >= next_key_at_) {
      if (!pty_.write_all(due_.data(), 1)) return;
      due_.erase(0, 1);
      if (due_.empty()) ++done_;
      next_key_at_ = now + gap_ms_ / 1000.0;
    }
    double wake = until;
    if (!due_.empty()) wake = std::min(wake, next_key_at_);
    const int left = static_cast<int>((wake - wall_seconds()) * 1000);
    pollfd p{pty_.master(), POLLIN, 0};
    // A key already overdue makes `left` negative, which poll would take as no time limit at all;
    // 0 makes it return at once.
    if (poll(&p, 1, std::max(left, 0)) > 0) {
      char buf[4096];
      const ssize_t n = read(pty_.master(), buf, sizeof buf);
      if (n <= 0) return;
      screen_.append(buf, static_cast<std::size_t>(n));
    }
    if (wall_seconds() >= until) return;
  }
}

termios Pty::slave_settings() const {
  termios t{};
  tcgetattr(slave_keeper_, &t);
  return t;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double wall_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace ptytest
