// The tuning offset of a set of weighted frequencies: where their deviations from the
// equal-tempered grid around A440 cluster, as a fraction of a bin.
//
// Each frequency f gives d = B log2(f / 440) minus its nearest integer, in [-0.5, 0.5] bins
// (B = bins_per_octave). The deviations go into a circular histogram of 0.1-cent cells,
// weighted; a circular Gaussian of 2 cents smooths it, and its highest cell starts a few
// mean-shift steps (Gaussian weights of 1.2 cents on the cells' mean deviations) that settle on the
// centre of the strongest cluster. A mode, not a mean: partials that miss the grid (the fifth
// and seventh harmonics lie 14 and 31 cents flat of it) and noise form clusters or a floor of
// their own and do not drag the answer. When that sharp peak holds less than 35 % of the mass
// within 35 cents of the broad cluster's centre (found the same way with 15-cent widths, on
// 1-cent cells), the cluster is spread (vibrato dwells at its extremes, so the sharp peak would be one of them) and
// the broad centre is the answer. The result is rounded to a multiple of resolution and
// wrapped into [-0.5, 0.5).
//
// Frequencies that are not finite and positive, and weights that are not finite and positive,
// are ignored; with nothing left the result is 0. Pure and thread-safe; the result depends only
// on the inputs and their order. Throws std::invalid_argument naming the parameter for a
// resolution outside [min_resolution, 1) or bins_per_octave < 1, std::bad_alloc.
#pragma once

#include <cstdint>

namespace velmorand::tuning {

// The finest resolution: a grid of at most 10^9 steps per bin. The estimate itself is good to
// far less than that (float32 spectra, a double-precision mean shift), and a finer grid, a
// subnormal one above all, would overflow the rounding and return infinities.
inline constexpr double min_resolution = 1e-9;

struct TuningEstimate {
  double tuning = 0.0;   // fraction of a bin, in [-0.5, 0.5), a multiple of resolution
  int64_t n_used = 0;    // frequencies that took part
};

// weights may be null (every frequency weighs 1).
TuningEstimate tuning_from_frequencies(const double* freqs, const double* weights, int64_t n,
                                       double resolution, int32_t bins_per_octave);

}  // namespace velmorand::tuning
