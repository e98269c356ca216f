// SPDX-License-Identifier: MIT
// Writes script.res: one statement of the front end's language per line,
// each ending in CR LF.
//
// Every line goes out with one write(2) on the file's descriptor, never
// through the stream's buffer: what was written is in the file at once, and
// a signal that ends the process finds only whole lines there. The first
// write that fails is said once on standard error; the session goes on as
// the design has it.
#include "sessionrun/session/result_script.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kits/console/console_kit.h"
#include "kits/support/write_all.h"
#include "sessionrun/session/session_report.h"
#include "sessionrun/session/session_state.h"
#include "sessionrun/session/session_trace.h"

namespace {

constexpr const char* kResultName = "script.res";
constexpr const char kOk[] = "put \"OK,\" into feedback\r\n";
constexpr const char kAborted[] = "put \"aborted,\" into feedback\r\n";
// The longest statement: a rest of a 255-character line with the logger
// frame around it.
constexpr std::size_t kStatementSize = 320;

enum FeedbackState : int { kNotYet = 0, kWriting = 1, kWritten = 2 };

// What the writer keeps between lines. The guard's fields are shared with
// the last words, which run in a signal handler; guard_result_file starts
// them afresh for each session's file.
struct ResultWriter {
  std::atomic<int> guarded_fd{-1};  // script.res as the last words find it, or -1
  std::atomic<int> feedback_state{kWritten};
  std::atomic<off_t> feedback_at{0};  // where a feedback line caught half way began
  std::atomic<const char*> feedback_text{nullptr};
  bool failure_said = false;    // the first failed write has been said
  bool exit_guard_set = false;  // the last words are registered to run at exit (once a process)
};

ResultWriter writer;

void say_failure(int error) {
  if (writer.failure_said) return;
  writer.failure_said = true;
  std::fprintf(stderr, "sessionrun: %s: cannot be written: %s\n", kResultName,
               std::strerror(error));
}

// Room kept on the disk behind the file's end (not counted in its size), so
// that a disk a download or capture has filled still takes the statements
// that follow and the feedback line.
constexpr off_t kReserve = 4096;

void reserve_room(int fd) {
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end >= 0) fallocate(fd, FALLOC_FL_KEEP_SIZE, end, kReserve);  // none where unsupported
}

// The room no longer needed once the file is complete.
void give_back_room(int fd) {
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end >= 0) fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, end, kReserve);
}

void write_line(const char* line, std::size_t size) {
  if (session.result_file == nullptr) return;
  const int fd = fileno(session.result_file);
  if (!write_all(fd, line, size)) {
    say_failure(errno);
    return;
  }
  reserve_room(fd);
}

// The feedback of a process that ends without write_feedback. Runs in a
// signal handler or at exit: async-signal-safe calls only. A feedback line
// caught half way is written again in its place.
void last_words() {
  const int fd = writer.guarded_fd.load();
  if (fd < 0) return;
  const int state = writer.feedback_state.exchange(kWritten);
  if (state == kWritten) return;
  const char* text = writer.feedback_text.load();
  if (state == kWriting) {
    if (lseek(fd, writer.feedback_at.load(), SEEK_SET) < 0) return;
  } else {
    // Read as the main thread's store to it is made (command_language.cpp).
    static_assert(std::atomic_ref<int16_t>::is_always_lock_free);
    text = std::atomic_ref<int16_t>(session.completed).load() == 1 ? kOk : kAborted;
  }
  const std::size_t size = std::strlen(text);
  if (write_all(fd, text, size) && state == kWriting) {
    [[maybe_unused]] const int r =
        ftruncate(fd, writer.feedback_at.load() + static_cast<off_t>(size));
  }
}

}  // namespace

void write_statement(const char* text) {
  if (session.result_file == nullptr) return;
  // The text goes out as it stands: a percent sign in it is only a character.
  char line[kStatementSize];
  std::size_t n = strnlen(text, sizeof line - 3);
  std::memcpy(line, text, n);
  line[n++] = '\r';
  line[n++] = '\n';
  write_line(line, n);
  trace_statement(text);
  if (std::strncmp(text, "logstat \"Failed\"", 16) == 0 ||
      std::strncmp(text, "put \"Failed\"", 12) == 0) {
    report_failure_logged(text);
  }
}

void write_logger(const char* text) {
  if (session.result_file == nullptr) return;
  int16_t hour = 0;
  int16_t minute = 0;
  clock_local_time(hour, minute);
  // A 12-hour clock without AM or PM: 0:05 is 12:05, 13:07 is 1:07.
  if (hour > 12) {
    hour = static_cast<int16_t>(hour - 12);
  } else if (hour == 0) {
    hour = 12;
  }
  char line[kStatementSize];
  int n = std::snprintf(line, sizeof line, "logger \"%d:%02d %.*s\"\r\n", hour, minute,
                        static_cast<int>(sizeof line - 24), text);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) >= sizeof line) n = sizeof line - 1;
  write_line(line, static_cast<std::size_t>(n));
  trace_logger(hour, minute, text);
}

void write_feedback() {
  if (session.result_file == nullptr) return;
  const int fd = fileno(session.result_file);
  const bool guarded = writer.guarded_fd.load() == fd;
  if (guarded && writer.feedback_state.load() == kWritten) return;  // the one line is there
  const char* text = session.completed == 1 ? kOk : kAborted;
  if (guarded) {
    // Should a signal end the process inside the write, its last words put
    // the same line at the same place.
    writer.feedback_text.store(text);
    writer.feedback_at.store(lseek(fd, 0, SEEK_CUR));
    writer.feedback_state.store(kWriting);
  }
  write_line(text, std::strlen(text));
  if (guarded) writer.feedback_state.store(kWritten);
  trace_statement(session.completed == 1 ? "put \"OK,\" into feedback"
                                         : "put \"aborted,\" into feedback");
}

void close_result_file() {
  if (session.result_file == nullptr) return;
  write_feedback();
  writer.guarded_fd.store(-1);
  give_back_room(fileno(session.result_file));
  std::fclose(session.result_file);
  session.result_file = nullptr;
}

void guard_result_file() {
  writer.failure_said = false;
  if (session.result_file == nullptr) return;
  reserve_room(fileno(session.result_file));
  writer.feedback_state.store(kWritten);
  writer.guarded_fd.store(fileno(session.result_file));
  writer.feedback_state.store(kNotYet);
  console_set_last_words(last_words);
  if (!writer.exit_guard_set) writer.exit_guard_set = std::atexit(last_words) == 0;
}
