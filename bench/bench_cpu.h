// SPDX-License-Identifier: MIT
// CPU seconds as the benches count them, from getrusage.
#pragma once

#include <sys/resource.h>

namespace benchcpu {

// User and system time of a usage record.
inline double cpu_of(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// This process's CPU so far.
inline double self_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpu_of(u);
}

// The user part alone (the rest is the kernel's: the line's reads, the
// file's writes, the sleeps).
inline double self_user_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
}

}  // namespace benchcpu
