/*
 * Lays out a request's octaves from the top down, halving rate and hop together so that frames
 * stay aligned across stages. Kernels are attached in a second step, which reads the bin ranges
 * and rates set by the first. Frame counts need only the layout, while latency reads each kernel's
 * FFT size and so needs both steps.
 */
#include "engine/octave_plan.h"

#include <algorithm>

#include "engine/decimate.h"
#include "engine/kernel_cache.h"

namespace velmorand {

OctavePlan plan_octaves(const CqtParams& params) {
  OctavePlan plan;
  plan.bank = design_filter_bank(params);
  plan.cutoff = request_cutoff(plan.bank, params);
  plan.n_bins = params.n_bins;
  plan.n_octaves = count_octaves(params.n_bins, params.bins_per_octave);
  plan.n_early = early_decimation_count(params.sr, plan.cutoff, params.hop, plan.n_octaves);

  // The rate is halved by a multiplication, as the kernel keys have always been made.
  double sr = params.sr;
  int32_t hop = params.hop;
  for (int32_t i = 0; i < plan.n_early; ++i) {
    sr = sr * 0.5;
    hop = hop / 2;
  }
  plan.base_sr = sr;

  const int32_t width = std::min(params.n_bins, params.bins_per_octave);
  int32_t stage = plan.n_early;
  plan.octaves.resize(static_cast<std::size_t>(plan.n_octaves));
  for (int32_t o = 0; o < plan.n_octaves; ++o) {
    OctaveLayout& octave = plan.octaves[static_cast<std::size_t>(o)];
    // With 30 bins and a width of 12, successive octaves hold [18, 30), [6, 18) and [0, 6), the
    // last clipped at bin 0.
    octave.hi = params.n_bins - o * width;
    octave.lo = std::max(0, octave.hi - width);
    octave.stage = stage;
    octave.sr = sr;
    octave.hop = hop;
    // The last octave must not advance the stage, or n_stages would count one that no octave
    // reads.
    if (hop % 2 == 0 && o + 1 < plan.n_octaves) {
      hop = hop / 2;
      sr = sr * 0.5;
      ++stage;
    }
  }
  plan.n_stages = stage + 1;
  return plan;
}

void attach_octave_kernels(OctavePlan& plan, const CqtParams& params) {
  for (OctaveLayout& octave : plan.octaves) {
    octave.kernel = request_octave_kernel(plan.bank, params, octave.lo, octave.hi, octave.sr, plan.base_sr);
  }
}

int64_t stage_length(int64_t n_samples, int32_t stage) {
  int64_t length = n_samples;
  // Lengths 0 and 1 no longer change under halving, so the loop can stop early.
  for (int32_t s = 0; s < stage && length > 1; ++s) length = (length + 1) / 2;
  return length;
}

int64_t plan_frame_count(const OctavePlan& plan, int64_t n_samples) {
  int64_t n_frames = INT64_MAX;
  for (const OctaveLayout& octave : plan.octaves) {
    // Rounding up can give deeper stages more frames: 5 samples at hop 2 make 3, but stage 1, 3
    // samples at hop 1, makes 4.
    n_frames = std::min(n_frames, frame_count_of(stage_length(n_samples, octave.stage), octave.hop));
  }
  return n_frames;
}

int64_t plan_latency(const OctavePlan& plan) {
  int64_t latency = 0;
  for (const OctaveLayout& octave : plan.octaves) {
    const int64_t n_fft = octave.kernel->n_fft;
    const int64_t half = n_fft / 2;
    // The frame's last sample at its stage sits n_fft - half - 1 past its centre.
    latency = std::max(latency, stage_sample_input_reach(octave.stage, n_fft - half - 1));
  }
  return latency;
}

}  // namespace velmorand
