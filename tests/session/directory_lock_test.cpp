// SPDX-License-Identifier: MIT
// The directory's lock across sessions of one process, on the simulated kit.
#include "sessionrun/session/directory_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kits/sim/sim_kit.h"
#include "tests/support/session_fixture.h"

namespace {

int run_empty_session() {
  sim::reset();
  testsupport::write_file("script.bed", "");
  return testsupport::run_sessionrun(testsupport::front_end_args());
}

// Whether another process finds the directory locked.
bool locked_for_others(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process that holds a reference to the lock's open file: a reader of
// /proc/PID/fd holds one for a moment, this one until it is ended.
struct LockReference {
  pid_t pid = fork();
  LockReference() {
    if (pid == 0) {
      pause();
      _exit(0);
    }
  }
  ~LockReference() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// Such a reference to the first session's lock does not make the second
// session of the process think another session is running.
TEST(DirectoryLock, ASecondSessionInTheDirectoryKeepsTheLock) {
  testsupport::ScratchDir dir;
  ASSERT_EQ(run_empty_session(), 0);
  {
    const LockReference other;
    EXPECT_EQ(run_empty_session(), 0);
  }
  EXPECT_TRUE(locked_for_others(dir.path()));
}

// A session in another directory takes that one's lock and lets go of the
// first.
TEST(DirectoryLock, ASessionElsewhereMovesTheLock) {
  testsupport::ScratchDir first;
  ASSERT_EQ(run_empty_session(), 0);
  EXPECT_TRUE(locked_for_others(first.path()));
  {
    testsupport::ScratchDir second;
    ASSERT_EQ(run_empty_session(), 0);
    EXPECT_TRUE(locked_for_others(second.path()));
    EXPECT_FALSE(locked_for_others(first.path()));
  }
  EXPECT_EQ(lock_session_directory(), 0);
  EXPECT_TRUE(locked_for_others(first.path()));
}

}  // namespace
