// SPDX-License-Identifier: MIT
// The lock of the session's directory: flock on a descriptor of ".".
#include "sessionrun/session/directory_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

struct DirectoryLock {
  int fd = -1;  // ".", locked; kept open for the life of the process
};

DirectoryLock directory_lock;

}  // namespace

int16_t lock_session_directory() {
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
