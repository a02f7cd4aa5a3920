// Decimate-by-two: a zero-phase 65-point half-band windowed-sinc low-pass (Kaiser, beta 8)
// and the keeping of every second sample, in one polyphase pass, with gain sqrt(2).
#pragma once

#include <cstdint>

#include "common/aligned_buffer.h"
#include "engine/parallel_ranges.h"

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

// Resampling state of one transform; belongs to the thread running its pipeline. Every output
// element is written by the call that sizes it, so the buffers need no zero fill.
struct DecimationState {
  const float* signal = nullptr;  // current signal (initially the caller's samples)
  int32_t length = 0;
  AlignedBuffer outputs[2];       // written alternately
  int32_t next_output = 0;
};

// Replaces the state's signal with its filtered half-rate version (ceil(length / 2) samples),
// written into outputs[next_output], and flips next_output. The input is never written.
// Output j is sqrt(2) * (centre * x[2j] + sum over k = 0 .. 31 of odd_taps[k] * x[2j + 2k - 31]),
// summed in that order, samples outside the signal counting as zero: the same bits whatever
// the SIMD path, the thread count or the output's place in a block.
// Signals of at least 2^16 outputs are split over worker threads (at least 2^15 outputs each,
// at most 24, their number from VELMORAND_THREADS or the hardware, as for frames); all are
// joined before it returns or throws.
// Throws std::bad_alloc or std::length_error("vector") from the output's growth, and
// std::system_error "thread constructor failed" when a worker cannot be started; on a throw,
// signal, length and next_output still describe the previous signal.
void decimate_by_two(DecimationState& state);

// decimate_by_two in three steps. The block pipeline uses compute_decimation alone, on a
// PendingDecimation it fills itself for the outputs a block needs; decimate_by_two and the
// steps around it serve as its reference in the tests. begin_decimation sizes outputs[next_output] (and throws what decimate_by_two may throw
// from it); compute_decimation writes outputs first .. last - 1 and never throws, and calls on
// disjoint ranges may run at once on any threads, while nothing writes the state; once every
// output is written, finish_decimation makes the new signal current. Until then the state
// still describes the previous signal, so a call abandoned after begin_decimation leaves it
// usable.
struct PendingDecimation {
  const float* signal = nullptr;  // the signal being halved
  int64_t n_samples = 0;
  float* out = nullptr;           // its n_outputs = ceil(n_samples / 2) outputs
  int64_t n_outputs = 0;
};
PendingDecimation begin_decimation(DecimationState& state);
void compute_decimation(const PendingDecimation& pending, int64_t first, int64_t last);
void finish_decimation(DecimationState& state, const PendingDecimation& pending);

// The threads decimate_by_two uses for n_outputs outputs when n_requested threads are asked
// for: the calling thread alone below 2^16 outputs, else at most 24 threads of at least 2^15
// outputs each.
RangePlan plan_decimation(int64_t n_outputs, int32_t n_requested);

}  // namespace velmorand
