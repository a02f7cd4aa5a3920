/*
 * Computes the top centre frequency of an equal-tempered bank and throws, quoting the request's
 * values, when it reaches half the sample rate.
 */
#include "engine/nyquist.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace velmorand {

double equal_tempered_top(double fmin, int32_t n_bins, int32_t bins_per_octave) {
  // The 64-bit one widens the subtraction, so no int32_t n_bins can overflow it.
  return std::exp2(static_cast<double>(n_bins - int64_t{1}) * (1.0 / bins_per_octave)) * fmin;
}

void require_below_nyquist(double sr, double fmin, int32_t n_bins, int32_t bins_per_octave) {
  const double highest = equal_tempered_top(fmin, n_bins, bins_per_octave);
  // A top exactly at Nyquist, or NaN, fails this test and throws.
  if (highest < 0.5 * sr) return;
  char text[512];
  std::snprintf(text, sizeof text,
                "the highest bin (n_bins=%d at bins_per_octave=%d from fmin=%g Hz) lies at %.6g Hz, "
                "not below the Nyquist frequency %g Hz of sr=%g; use fewer bins, a lower fmin or a "
                "higher sr",
                static_cast<int>(n_bins), static_cast<int>(bins_per_octave), fmin, highest, 0.5 * sr, sr);
  throw std::invalid_argument(text);
}

}  // namespace velmorand
