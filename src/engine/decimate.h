// Decimate-by-two: a zero-phase 65-point half-band windowed-sinc low-pass (Kaiser, beta 8)
// and the keeping of every second sample, in one polyphase pass, with gain sqrt(2).
#pragma once

#include <cstdint>
#include <vector>

#include "common/aligned_buffer.h"

namespace velmorand {

// The 33 non-zero taps, built once per process and read-only afterwards.
struct HalfbandFilter {
  float centre = 0;    // applied to input 2j for output j
  float odd_taps[32];  // odd_taps[k] applied to input 2j + 2k - 31
};

// The process-wide table, built on first use under a one-time initialisation. Thread-safe.
const HalfbandFilter& halfband_filter();

// Resampling state of one transform; belongs to the thread running its pipeline.
struct DecimationState {
  const float* signal = nullptr;  // current signal (initially the caller's samples)
  int32_t length = 0;
  std::vector<float> outputs[2];  // written alternately
  int32_t next_output = 0;
  AlignedBuffer even;
  AlignedBuffer odd;
  AlignedBuffer padded;
};

// Replaces the state's signal with its filtered half-rate version (ceil(length / 2) samples),
// written into outputs[next_output], and flips next_output. The input is never written.
// Throws std::bad_alloc or std::length_error("vector"); on a throw, signal, length and
// next_output still describe the previous signal.
void decimate_by_two(DecimationState& state);

}  // namespace velmorand
