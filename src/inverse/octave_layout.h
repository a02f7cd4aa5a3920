// The octave structure of one forward transform, as compute_cqt walks it: the early
// decimations, then each octave from the top with its bins, rate, hop, signal length and
// whether the signal is halved before the next. The inverse runs this structure backwards, so
// it must see exactly the rates, lengths and halvings the forward pipeline uses; every value
// here comes from the engine's own design functions, evaluated in the pipeline's order.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/cqt.h"
#include "engine/filter_bank.h"

namespace velmorand::inverse {

struct OctaveStage {
  int32_t lo = 0;           // first bin of the octave
  int32_t hi = 0;           // one past its last bin
  double sr = 0;            // rate the octave's frames are taken at, Hz
  int32_t hop = 1;          // hop at that rate
  int32_t length = 0;       // samples of the octave's signal
  int32_t n_halvings = 0;   // halvings of the input before this octave, early ones included
  bool halve_after = false; // the next octave reads this signal halved
};

struct OctaveLayout {
  FilterBank bank;
  double base_sr = 0;                  // rate after the early decimations
  std::vector<int32_t> early_lengths;  // input length of each early decimation, in order
  std::vector<OctaveStage> octaves;    // from the highest octave down
  int32_t n_frames = 0;                // columns of the forward transform
  std::vector<float> bin_scales;       // the factor every bin ends multiplied by
};

// The layout of compute_cqt(samples, n_samples, params). Runs validate_cqt_request first and
// throws what it throws (std::invalid_argument naming the parameter, std::length_error).
// Pure design arithmetic: touches no cache. Thread-safe.
OctaveLayout plan_octave_layout(const CqtParams& params, int64_t n_samples);

}  // namespace velmorand::inverse
