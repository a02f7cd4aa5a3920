// An independent count of a transform's frames, from the length and hop after early
// decimation and the octave count alone, for checking the octave plan's frame count.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velmorand::test_support {

// The minimum over octaves of length_o / hop_o + 1, halving length (rounding up) and hop while
// the hop is even; 2147483647 for no octave (and the most it ever returns). Needs length >= 0
// and hop >= 1.
inline int32_t count_frames(int32_t length, int32_t hop, int32_t n_octaves) {
  int64_t n_frames = 2147483647;
  int64_t length_o = length;
  int64_t hop_o = hop;
  for (int32_t o = 0; o < n_octaves; ++o) {
    n_frames = std::min(n_frames, length_o / hop_o + 1);
    // An odd hop stops the halving for good: every later octave repeats this one's count.
    if (hop_o % 2 != 0) break;
    hop_o /= 2;
    length_o = (length_o + 1) / 2;
  }
  return static_cast<int32_t>(n_frames);
}

}  // namespace velmorand::test_support
