// SPDX-License-Identifier: MIT
// write_all: all of a text to a descriptor, short writes and interrupted
// calls taken up again. Async-signal-safe (write and errno alone), so the
// last words a signal handler writes may use it too.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>

// True when every byte went; false at the first failure (a closed or gone
// descriptor, a full disk, a descriptor that would block), with errno set.
inline bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
