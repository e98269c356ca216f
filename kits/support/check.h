// SPDX-License-Identifier: MIT
// kits/support: headers every kit and every program may include.
// SR_CHECK(condition): an assertion for programmer errors that stays on in
// every build. A wrong caller gets file, line and the condition on standard
// error and the program aborts, instead of going on with broken state.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void sr_check_failed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

#define SR_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : sr_check_failed(__FILE__, __LINE__, #condition))
