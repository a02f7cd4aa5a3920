// OctavePlan: the octave layout of one request, worked out once and read by the pipeline, the
// stream, validation, the benchmarks and the tests: how often the input is halved before the
// first octave, which bins each octave holds, the signal (stage) it reads with that signal's
// rate and hop, the frame count for a given length and each octave's kernel.
//
// Stages: stage 0 is the input; stage s is the input halved s times by the half-band
// decimator (decimate.h). The top octave reads stage n_early; each later octave reads the next
// stage while the hop at its stage is even, else the same stage as the octave above (an odd
// hop cannot be halved).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/cqt.h"
#include "engine/filter_bank.h"
#include "engine/octave_kernel.h"

namespace velmorand {

struct OctaveLayout {
  int32_t lo = 0;   // the octave holds bins [lo, hi), the top octave the highest bins
  int32_t hi = 0;
  int32_t stage = 0;  // the signal the octave's frames read
  double sr = 0;      // that signal's rate, Hz
  int32_t hop = 1;    // the hop at that rate: the input's hop / 2^stage, exactly
  // From the kernel cache, once attach_octave_kernels ran; the plan keeps it alive.
  std::shared_ptr<const OctaveKernel> kernel;
};

struct OctavePlan {
  FilterBank bank;
  double cutoff = 0;    // the request's cutoff, which decides the early decimation
  int32_t n_bins = 0;
  int32_t n_octaves = 0;
  int32_t n_early = 0;  // halvings before the top octave
  double base_sr = 0;   // rate after early decimation: the rate of the filter-length scaling
  int32_t n_stages = 1; // stages 0 .. n_stages - 1; the last is read by the lowest octave
  std::vector<OctaveLayout> octaves;  // from the top octave down
};

// The layout of params, from the design arithmetic alone: no kernel, no FFT setup, no cache.
// Throws what design_filter_bank throws (a negative n_bins, n_bins below 2); otherwise the
// values are those the pipeline uses, also for requests validate_cqt_request refuses.
// Needs bins_per_octave >= 1 and hop >= 1.
OctavePlan plan_octaves(const CqtParams& params);

// Sets every octave's kernel from request_octave_kernel. Needs a request that passed
// validate_cqt_request. Throws what the kernel build throws. Thread-safe for distinct plans.
void attach_octave_kernels(OctavePlan& plan, const CqtParams& params);

// Length of stage s for an input of n_samples (>= 0): ceil(n / 2) applied s times.
int64_t stage_length(int64_t n_samples, int32_t stage);

// Frames of a signal of length samples at hop: frame t is centred on sample t * hop, the last
// on the last sample that is a multiple of hop. Needs length >= 0 and hop >= 1.
inline constexpr int64_t frame_count_of(int64_t length, int64_t hop) { return length / hop + 1; }

// Frames of the result for an input of n_samples: the minimum over octaves of
// frame_count_of(stage_length, hop) (every octave has frame t centred on input sample t * hop).
int64_t plan_frame_count(const OctavePlan& plan, int64_t n_samples);

// With kernels attached: the input samples past frame t's centre (input sample t * hop) that
// frame t reads, through every decimation, in its lowest-reaching octave: frame t is complete
// once the input holds sample t * hop + latency (stage_sample_input_reach, decimate.h).
int64_t plan_latency(const OctavePlan& plan);

}  // namespace velmorand
