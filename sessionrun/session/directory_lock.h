// SPDX-License-Identifier: MIT
// One session per directory, whatever its line: a lock on the directory
// itself, taken before the session writes any file there and held until the
// process ends. The kernel drops a lock with the last descriptor of its
// holder, so a session that crashed or was killed leaves nothing stale, and
// the lock makes no file of its own.
#pragma once

#include <cstdint>

// Takes the lock on the current directory: 0, or 1 when another process
// holds it. A directory that cannot be opened for reading, or a file system
// without locks, is run without the lock (0), as before there was one.
// Taking it again in one process keeps the lock held on the same directory,
// and lets go of one held on another.
int16_t lock_session_directory();
