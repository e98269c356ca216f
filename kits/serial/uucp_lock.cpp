// SPDX-License-Identifier: MIT
// The UUCP lock of a serial device: made by linking a complete file of our
// own to the lock's name, so that nobody ever reads a half-written one.
#include "kits/serial/uucp_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kLockDir = "/var/lock";
constexpr int kTakeOverTries = 3;  // a stale lock removed, someone else quicker

struct UucpLock {
  std::array<char, 512> path{};  // the lock we hold, or empty
  std::atomic<bool> held{false};
  bool exit_hook = false;
};

UucpLock lock;

// The lock's name for a device: LCK.. and the device's path below /dev with
// each / as _ (so /dev/pts/7 is LCK..pts_7), or its last name elsewhere.
bool lock_name(const char* path, char* out, std::size_t size) {
  char device[4096];
  if (realpath(path, device) == nullptr) return false;
  const char* name = std::strncmp(device, "/dev/", 5) == 0 ? device + 5 : std::strrchr(device, '/');
  if (name == nullptr) return false;
  if (*name == '/') ++name;
  char tail[256];
  std::size_t n = 0;
  for (; name[n] != 0 && n + 1 < sizeof tail; ++n) tail[n] = name[n] == '/' ? '_' : name[n];
  if (name[n] != 0 || n == 0) return false;
  tail[n] = 0;
  return std::snprintf(out, size, "%s/LCK..%s", kLockDir, tail) < static_cast<int>(size);
}

// The process id a lock file holds: ten ASCII digits (leading blanks) and a
// line end, or the four bytes of the older binary form; 0 when it holds
// neither, -1 when it cannot be read.
pid_t holder_of(const char* path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  char text[32] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n == 4) {
    int32_t binary = 0;
    std::memcpy(&binary, text, sizeof binary);
    return binary > 0 ? binary : 0;
  }
  long pid = 0;
  return std::sscanf(text, "%ld", &pid) == 1 && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool alive(pid_t pid) { return pid == getpid() || kill(pid, 0) == 0 || errno == EPERM; }

void release_at_exit() { uucp_lock_release(); }

}  // namespace

bool uucp_lock_held() { return lock.held.load(); }

pid_t uucp_lock_take(const char* path, char* lock_path, std::size_t size) {
  char name[512];
  if (!lock_name(path, name, sizeof name)) return 0;  // the open names the fault
  std::snprintf(lock_path, size, "%s", name);
  // Our complete lock under a name of our own first.
  char mine[512];
  std::snprintf(mine, sizeof mine, "%s/LTMP.%ld", kLockDir, static_cast<long>(getpid()));
  const int fd = open(mine, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // No lock directory, or not one we may write: there is no lock to honour
    // or make here, and the device's own locks still hold.
    return (errno == ENOENT || errno == EACCES || errno == EROFS || errno == EPERM) ? 0 : -1;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
  const bool written = write(fd, text, 11) == 11;
  fchmod(fd, 0644);  // readable by all, whatever the umask
  close(fd);
  pid_t result = -1;
  for (int i = 0; written && i < kTakeOverTries; ++i) {
    if (link(mine, name) == 0) {
      result = 0;
      break;
    }
    if (errno != EEXIST) break;
    const pid_t holder = holder_of(name);
    if (holder < 0) break;
    if (holder > 0 && holder != getpid() && alive(holder)) {
      result = holder;
      break;
    }
    // The lock of a process that is gone. One we may not remove (another
    // user's) guards nothing: the device is free, but the lock is not ours.
    if (unlink(name) != 0 && (errno == EACCES || errno == EPERM)) {
      unlink(mine);
      return 0;
    }
  }
  unlink(mine);
  if (result != 0) return result;
  std::snprintf(lock.path.data(), lock.path.size(), "%s", name);
  lock.held.store(true);
  if (!lock.exit_hook) lock.exit_hook = std::atexit(release_at_exit) == 0;
  return 0;
}

void uucp_lock_release() {
  if (!lock.held.exchange(false)) return;
  // Only our own: a lock another process took over meanwhile stays.
  if (holder_of(lock.path.data()) == getpid()) unlink(lock.path.data());
}

void uucp_lock_release_now() {
  if (lock.held.exchange(false)) unlink(lock.path.data());
}
