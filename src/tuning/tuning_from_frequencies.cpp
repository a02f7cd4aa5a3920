#include "tuning/tuning_from_frequencies.h"

#include <cmath>
#include <vector>

#include "engine/validate.h"

namespace velmorand::tuning {
namespace {

// Widths in cents, converted to bins for the request's bins_per_octave.
constexpr double cell_cents = 0.1;
constexpr double smoothing_cents = 2.0;
constexpr double shift_cents = 1.2;
constexpr int mean_shift_steps = 8;

// x wrapped into [-0.5, 0.5).
double wrap(double x) { return x - std::floor(x + 0.5); }

}  // namespace

TuningEstimate tuning_from_frequencies(const double* freqs, const double* weights, int64_t n,
                                       double resolution, int32_t bins_per_octave) {
  if (!(resolution > 0 && resolution < 1))
    throw_bad_parameter("resolution", "in (0, 1)", resolution);
  if (bins_per_octave < 1)
    throw_bad_parameter("bins_per_octave", "at least 1", int64_t{bins_per_octave});
  const double cents_per_bin = 1200.0 / bins_per_octave;

  std::vector<double> devs, w;
  devs.reserve(static_cast<std::size_t>(n));
  w.reserve(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const double f = freqs[i];
    const double weight = weights ? weights[i] : 1.0;
    if (!(std::isfinite(f) && f > 0 && std::isfinite(weight) && weight > 0)) continue;
    devs.push_back(wrap(bins_per_octave * std::log2(f / 440.0)));
    w.push_back(weight);
  }
  TuningEstimate estimate;
  estimate.n_used = static_cast<int64_t>(devs.size());
  if (devs.empty()) return estimate;

  // Circular histogram over one bin, cells of cell_cents (at least 16 cells).
  const int64_t n_cells = std::max<int64_t>(16, std::llround(cents_per_bin / cell_cents));
  std::vector<double> histogram(static_cast<std::size_t>(n_cells), 0.0);
  for (std::size_t i = 0; i < devs.size(); ++i) {
    int64_t cell = static_cast<int64_t>(std::floor((devs[i] + 0.5) * n_cells));
    cell = ((cell % n_cells) + n_cells) % n_cells;
    histogram[static_cast<std::size_t>(cell)] += w[i];
  }
  // Gaussian smoothing over +-3 sigma, wrapping around the circle.
  const double sigma_cells = smoothing_cents / cents_per_bin * n_cells;
  const int64_t reach = std::min<int64_t>(n_cells / 2, static_cast<int64_t>(std::ceil(3 * sigma_cells)));
  std::vector<double> taps(static_cast<std::size_t>(reach) + 1);
  for (int64_t k = 0; k <= reach; ++k)
    taps[static_cast<std::size_t>(k)] = std::exp(-0.5 * (k / sigma_cells) * (k / sigma_cells));
  int64_t best_cell = 0;
  double best = -1.0;
  for (int64_t c = 0; c < n_cells; ++c) {
    double sum = histogram[static_cast<std::size_t>(c)];
    for (int64_t k = 1; k <= reach; ++k) {
      sum += taps[static_cast<std::size_t>(k)] *
             (histogram[static_cast<std::size_t>((c + k) % n_cells)] +
              histogram[static_cast<std::size_t>((c - k + n_cells) % n_cells)]);
    }
    if (sum > best) {
      best = sum;
      best_cell = c;
    }
  }
  double centre = (best_cell + 0.5) / n_cells - 0.5;

  // Mean shift on the raw deviations: each step moves to the Gaussian-weighted mean of the
  // deviations' circular offsets from the current centre.
  const double sigma = shift_cents / cents_per_bin;
  const double inv_two_var = 0.5 / (sigma * sigma);
  const double window = 4.0 * sigma;
  for (int step = 0; step < mean_shift_steps; ++step) {
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < devs.size(); ++i) {
      const double d = wrap(devs[i] - centre);
      if (std::fabs(d) > window) continue;
      const double g = w[i] * std::exp(-d * d * inv_two_var);
      num += g * d;
      den += g;
    }
    if (!(den > 0)) break;
    const double move = num / den;
    centre = wrap(centre + move);
    if (std::fabs(move) < 1e-9) break;
  }

  double tuning = std::round(centre / resolution) * resolution;
  if (tuning >= 0.5) tuning -= 1.0;
  if (tuning < -0.5) tuning += 1.0;
  estimate.tuning = tuning;
  return estimate;
}

}  // namespace velmorand::tuning
