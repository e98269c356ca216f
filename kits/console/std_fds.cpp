// SPDX-License-Identifier: MIT
// Standard descriptors for a program started with some of them closed.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "kits/console/console_kit.h"

// A closed 0, 1 or 2 would be handed to the next file we open, and our
// screen text or the printer's bytes would land in it.
void console_guard_std_fds() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The descriptors below fd are open by now, so open() gives fd itself.
    const int null = open("/dev/null", O_RDWR | O_NOCTTY);
    if (null > fd) {
      const int placed = dup2(null, fd);
      close(null);
      if (placed == fd) continue;
    }
    if (null != fd) _exit(1);  // nothing may be opened in its place
  }
}
