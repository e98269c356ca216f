// SPDX-License-Identifier: MIT
// write_all: all of a text to a descriptor, short writes and interrupted
// calls taken up again, in the forms the tree needs: at the descriptor's
// position, at an offset of a file (pwrite), and counting how much went.
// Async-signal-safe (write, pwrite and errno alone), so the last words a
// signal handler writes may use it too.
#pragma once

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace write_detail {
// The one loop: `put(done)` makes one write of what is left after `done`
// bytes. The bytes that went before the first failure.
template <typename Put>
inline std::size_t put_all(std::size_t size, Put put) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = put(done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}
}  // namespace write_detail

// How many bytes of `data` went to `fd` before a write failed (a closed or
// gone descriptor, a full disk, a descriptor that would block; errno says
// which): `size` when all went.
inline std::size_t write_counted(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  return write_detail::put_all(
      size, [&](std::size_t done) { return write(fd, bytes + done, size - done); });
}

// True when every byte went; false at the first failure, with errno set.
inline bool write_all(int fd, const void* data, std::size_t size) {
  return write_counted(fd, data, size) == size;
}

// write_all at `offset` of a file, the descriptor's own position left as it
// is.
inline bool write_all_at(int fd, const void* data, std::size_t size, off_t offset) {
  const char* bytes = static_cast<const char*>(data);
  return write_detail::put_all(size, [&](std::size_t done) {
           return pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
         }) == size;
}
