// SPDX-License-Identifier: MIT
// The UUCP lock of a serial device (private to kits/serial): the file
// /var/lock/LCK..NAME holding the owner's process id as ten ASCII digits
// and a line end, the convention other terminal and modem programs honour.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Takes the lock of the device `path` names (a link is followed to the
// device). Returns 0 when it is ours (also when no lock can be made here: the
// lock directory is missing or not ours to write); the holder's process id
// when a live process holds it, with the lock file's path in `lock_path`; -1
// when the lock cannot be read or made for another reason. A lock left by a
// process that is gone is taken over (or, when it is not ours to remove, the
// device is used without a lock of ours).
pid_t uucp_lock_take(const char* path, char* lock_path, std::size_t size);

// Whether we hold a lock now.
bool uucp_lock_held();

// Removes our lock, if we hold one.
void uucp_lock_release();

// The same from a signal handler: async-signal-safe.
void uucp_lock_release_now();
