/*
 * Walks the forward transform's schedule without touching samples. The request is validated first,
 * since the length is then narrowed to 32 bits. A running length, hop and rate pass through the
 * early decimations, then from the top octave down, and each stage records them before any
 * halving.
 */
#include "inverse/octave_layout.h"

#include <algorithm>

#include "engine/validate.h"

namespace velmorand::inverse {

OctaveLayout plan_octave_layout(const CqtParams& params, int64_t n_samples) {
  validate_cqt_request(params, n_samples);

  OctaveLayout layout;
  layout.bank = design_filter_bank(params);
  const double cutoff = request_cutoff(layout.bank, params);
  const int32_t n_bins = params.n_bins;
  const int32_t n_octaves = count_octaves(n_bins, params.bins_per_octave);
  const int32_t octave_width = std::min(n_bins, params.bins_per_octave);
  const int32_t n_early = early_decimation_count(params.sr, cutoff, params.hop, n_octaves);

  double sr = params.sr;
  int32_t hop = params.hop;
  int32_t length = static_cast<int32_t>(n_samples);  // validated to fit
  for (int32_t i = 0; i < n_early; ++i) {
    // The length is kept before halving because rounding up loses its parity: 5 and 6 samples both
    // become 3.
    layout.early_lengths.push_back(length);
    length = (length + 1) / 2;
    sr = sr * 0.5;
    hop = hop / 2;
  }
  layout.base_sr = sr;
  layout.n_frames = count_frames(length, hop, n_octaves);
  layout.bin_scales = output_bin_scales(layout.bank, params, layout.base_sr);

  int32_t n_halvings = n_early;
  for (int32_t o = 0; o < n_octaves; ++o) {
    OctaveStage stage;
    stage.hi = n_bins - o * octave_width;
    // The clamp lets the lowest octave be narrower: 30 bins at 12 per octave give [18, 30), [6,
    // 18), [0, 6).
    stage.lo = std::max(0, stage.hi - octave_width);
    stage.sr = sr;
    stage.hop = hop;
    stage.length = length;
    stage.n_halvings = n_halvings;
    // As in the pipeline: an odd hop cannot be halved, and nothing follows the last octave.
    stage.halve_after = hop % 2 == 0 && o + 1 < n_octaves;
    layout.octaves.push_back(stage);
    // Without a halving the next octave reuses this signal: hop 4 runs 4, 2, 1, 1.
    if (stage.halve_after) {
      length = (length + 1) / 2;
      hop = hop / 2;
      sr = sr * 0.5;
      ++n_halvings;
    }
  }
  return layout;
}

}  // namespace velmorand::inverse
