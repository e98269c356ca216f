// SPDX-License-Identifier: MIT
// The run decoder that the loader and the printer share, against a plain
// byte-at-a-time decoder: random streams of single bytes, runs (of 0 to 63,
// across line ends) and count bytes cut from their values, fed in pieces of
// every size, into lines kept whole, in part or not at all.
#include "kits/graphics/pcx_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/support/xorshift.h"

namespace {

using Random = testsupport::Xorshift32;

// The decoded stream, as one long run of bytes.
std::vector<uint8_t> reference_decode(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  for (std::size_t at = 0; at < in.size();) {
    if ((in[at] & 0xC0) == 0xC0) {
      if (at + 1 >= in.size()) break;
      out.insert(out.end(), in[at] & 0x3Fu, in[at + 1]);
      at += 2;
    } else {
      out.push_back(in[at++]);
    }
  }
  return out;
}

// Mostly what a busy image gives (single bytes, short runs), with long runs
// and zero-length runs among them. 0xC0 and above come only as runs.
std::vector<uint8_t> random_stream(Random& random, std::size_t pairs) {
  std::vector<uint8_t> in;
  for (std::size_t i = 0; i < pairs; ++i) {
    const uint32_t kind = random.below(8);
    const auto value = static_cast<uint8_t>(random.next());
    if (kind < 4 && value < 0xC0) {
      in.push_back(value);
    } else {
      const uint32_t count = kind == 7 ? random.below(64) : 1 + random.below(kind == 6 ? 63 : 4);
      in.push_back(static_cast<uint8_t>(0xC0 | count));
      in.push_back(value);
    }
  }
  return in;
}

TEST(PcxDecodeRuns, MatchesAPlainDecoderForEveryLineAndPieceSize) {
  Random random{12345};
  constexpr uint8_t kGuard = 0xA5;
  for (int trial = 0; trial < 3000; ++trial) {
    const std::vector<uint8_t> in = random_stream(random, 1 + random.below(400));
    const std::vector<uint8_t> expected = reference_decode(in);
    const uint32_t length = 1 + random.below(trial % 3 == 0 ? 8 : 300);
    // Kept: none, part, the whole line, or more room than the line.
    const uint32_t kept_choice = random.below(4);
    const std::size_t kept = kept_choice == 0   ? 0
                             : kept_choice == 1 ? random.below(length + 1)
                             : kept_choice == 2 ? length
                                                : length + random.below(100);
    const std::size_t max_piece = 1 + random.below(trial % 2 == 0 ? 3 : 700);

    std::size_t fed = 0;         // bytes of `in` consumed
    std::size_t decoded_at = 0;  // position of the current line in `expected`
    PcxRunState state;
    for (int calls = 0; calls < 100'000; ++calls) {
      std::vector<uint8_t> line(kept + 16, kGuard);
      // A line from pieces: what a call leaves unconsumed (a count byte
      // without its value) comes again with the next piece, as the loader
      // and the printer both do.
      std::size_t window = std::min(max_piece, in.size() - fed);
      for (int pieces = 0; pieces < 100'000; ++pieces) {
        const std::span<const uint8_t> piece(in.data() + fed, window);
        const std::size_t used =
            pcx_decode_runs(piece, std::span<uint8_t>(line.data(), kept), length, state);
        ASSERT_LE(used, piece.size());
        ASSERT_LE(state.filled, length);
        fed += used;
        window -= used;
        if (state.filled == length || fed + window == in.size()) break;
        ASSERT_LE(window, 1u) << "a call left decodable bytes";
        window = std::min(window + max_piece, in.size() - fed);
      }
      if (state.filled < length) break;  // the input ran out: the rest is never committed
      ASSERT_LE(decoded_at + length, expected.size()) << "trial " << trial;
      const std::size_t compared = std::min<std::size_t>(kept, length);
      for (std::size_t i = 0; i < compared; ++i) {
        ASSERT_EQ(line[i], expected[decoded_at + i]) << "trial " << trial << " byte " << i;
      }
      for (std::size_t i = kept; i < line.size(); ++i) {
        ASSERT_EQ(line[i], kGuard) << "trial " << trial << ": written past the kept part";
      }
      if (kept > length) {
        for (std::size_t i = length; i < kept; ++i)
          ASSERT_EQ(line[i], kGuard) << "past the line's length";
      }
      decoded_at += length;
      state.filled = 0;
    }
    // Whatever the pieces, the lines decoded are the stream's first lines.
    EXPECT_LE(decoded_at, expected.size());
  }
}

TEST(PcxDecodeRuns, ARunLongerThanTheLineIsCarried) {
  const uint8_t in[] = {0xFF, 0x11, 0x22};  // 63 times 0x11, then 0x22
  std::vector<uint8_t> line(10);
  PcxRunState state;
  EXPECT_EQ(pcx_decode_runs(in, line, 10, state), 2u);
  EXPECT_EQ(state.carry_count, 53);
  EXPECT_EQ(state.carry_value, 0x11);
  for (int i = 0; i < 5; ++i) {  // five lines from the carry alone, consuming nothing
    state.filled = 0;
    EXPECT_EQ(pcx_decode_runs(std::span<const uint8_t>(in + 2, 1), line, 10, state), 0u);
  }
  state.filled = 0;
  EXPECT_EQ(pcx_decode_runs(std::span<const uint8_t>(in + 2, 1), line, 10, state), 1u);
  EXPECT_EQ(state.filled, 4u);  // the last 3 of the run and 0x22
  EXPECT_EQ(line[2], 0x11);
  EXPECT_EQ(line[3], 0x22);
}

}  // namespace
