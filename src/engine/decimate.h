// Decimate-by-two: a zero-phase 65-point half-band windowed-sinc low-pass (Kaiser, beta 8)
// and the keeping of every second sample, in one polyphase pass, with gain sqrt(2).
#pragma once

#include <cstdint>

namespace velmorand {

// The filter's odd taps, one side and the other of the centre.
inline constexpr int32_t halfband_odd_taps = 32;

// How far output j of a decimation reaches: it reads inputs 2j - decimation_reach through
// 2j + decimation_reach, and nothing else.
inline constexpr int64_t decimation_reach = halfband_odd_taps - 1;

// The last input sample that sample i of stage s (the input halved s times) reads, through
// every decimation: 2^s i + decimation_reach (2^s - 1).
inline constexpr int64_t stage_sample_input_reach(int32_t stage, int64_t i) {
  const int64_t scale = int64_t{1} << stage;
  return scale * i + decimation_reach * (scale - 1);
}

// The 33 non-zero taps, built once per process and read-only afterwards.
struct HalfbandFilter {
  float centre = 0;                   // applied to input 2j for output j
  float odd_taps[halfband_odd_taps];  // odd_taps[k] applied to input 2j + 2k - decimation_reach
};

// The process-wide table, built on first use under a one-time initialisation. Thread-safe.
const HalfbandFilter& halfband_filter();

// One halving of a signal, set up by its caller (the block pipeline fills it for the outputs
// a block needs): the signal, its length and where its ceil(n_samples / 2) outputs go.
// compute_decimation writes outputs first .. last - 1, output j being
// sqrt(2) * (centre * x[2j] + sum over k = 0 .. 31 of odd_taps[k] * x[2j + 2k - 31]), summed in
// that order, samples outside the signal counting as zero: the same bits whatever the SIMD
// path, the thread count or the output's place in a block. It never throws, and calls on
// disjoint ranges may run at once on any threads.
struct PendingDecimation {
  const float* signal = nullptr;  // the signal being halved
  int64_t n_samples = 0;
  float* out = nullptr;           // its n_outputs = ceil(n_samples / 2) outputs
  int64_t n_outputs = 0;
};
void compute_decimation(const PendingDecimation& pending, int64_t first, int64_t last);

}  // namespace velmorand
