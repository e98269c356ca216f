// SPDX-License-Identifier: MIT
// std::mt19937's stream with 32-bit results: the standard engine's result
// type is uint_fast32_t (64 bits here), so every draw would be a narrowing
// conversion. The same parameters give the same numbers for the same seed.
#pragma once

#include <cstdint>
#include <random>

namespace testsupport {

using Mt32 = std::mersenne_twister_engine<uint32_t, 32, 624, 397, 31, 0x9908b0dfu, 11, 0xffffffffu,
                                          7, 0x9d2c5680u, 15, 0xefc60000u, 18, 1812433253u>;

}  // namespace testsupport
