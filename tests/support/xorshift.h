// SPDX-License-Identifier: MIT
// xorshift32: a seeded stream of numbers, the same on every run, for test
// and bench data.
#pragma once

#include <cstdint>

namespace testsupport {

struct Xorshift32 {
  uint32_t s;  // the seed, never 0
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

}  // namespace testsupport
