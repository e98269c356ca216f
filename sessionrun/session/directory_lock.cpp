// SPDX-License-Identifier: MIT
// The lock of the session's directory: flock on a descriptor of ".".
#include "sessionrun/session/directory_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DirectoryLock {
  int fd = -1;  // ".", locked; kept open for the life of the process
};

DirectoryLock directory_lock;

bool names_current_directory(int fd) {
  struct stat held {};
  struct stat here {};
  return fstat(fd, &held) == 0 && stat(".", &here) == 0 && held.st_dev == here.st_dev &&
         held.st_ino == here.st_ino;
}

}  // namespace

int16_t lock_session_directory() {
  // A later session in the same directory keeps the lock it has. Letting go
  // and taking it again can find it still held: close() drops a flock only
  // with the last reference to the open file, and another process that looks
  // at our descriptors (a readlink in /proc/PID/fd) holds one for a moment.
  if (directory_lock.fd >= 0 && names_current_directory(directory_lock.fd) &&
      flock(directory_lock.fd, LOCK_EX | LOCK_NB) == 0)
    return 0;
  if (directory_lock.fd >= 0) close(directory_lock.fd);
  directory_lock.fd = -1;
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int r = flock(fd, LOCK_EX | LOCK_NB);
  for (int tries = 0; r != 0 && errno == EINTR && tries < 8; ++tries)
    r = flock(fd, LOCK_EX | LOCK_NB);
  if (r != 0) {
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    return held ? 1 : 0;
  }
  directory_lock.fd = fd;
  return 0;
}
