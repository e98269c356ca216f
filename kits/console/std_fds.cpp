// Standard descriptors for a program started with some of them closed.
#include <fcntl.h>
#include <unistd.h>

#include "kits/console/console_kit.h"

void console_guard_std_fds() {
  // A closed 0, 1 or 2 would be handed to the next file we open, and our
  // messages or the printer's bytes would land in it.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd < 0) return;  // no /dev/null: nothing better to put there
    if (null_fd != fd) {
      // Lower descriptors are open by now, so this one is the lowest free.
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}
