#include "tuning/tuning_from_frequencies.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/validate.h"

namespace velmorand::tuning {
namespace {

// Widths in cents, converted to bins for the request's bins_per_octave.
constexpr double cell_cents = 0.1;
constexpr double smoothing_cents = 2.0;
constexpr double shift_cents = 1.2;
// A spread cluster (vibrato: a sung or bowed note sweeps some +-20 cents and dwells at the
// extremes, so its sharpest peak is an extreme, not the centre) is recognised by how little of
// the mass around it the sharp peak holds, and then located with wide windows instead.
constexpr double wide_smoothing_cents = 15.0;
constexpr double wide_shift_cents = 15.0;
constexpr double wide_coarse_cents = 1.0;  // cell width of the wide search
constexpr double core_cents = 4.0;
constexpr double cluster_cents = 35.0;
constexpr double min_core_share = 0.35;
constexpr int mean_shift_steps = 8;
constexpr int wide_shift_steps = 30;

// x wrapped into [-0.5, 0.5).
double wrap(double x) { return x - std::floor(x + 0.5); }

// The circular histogram: per cell the weight of its deviations and their weighted mean.
struct Cells {
  std::vector<double> weight;
  std::vector<double> mean;  // bins, in [-0.5, 0.5); meaningless where weight is 0
};

// Centre of the highest cell of the circular histogram after smoothing with a circular
// Gaussian of sigma_cells cells. Each occupied cell scatters its weighted taps into a padded,
// contiguous line that is folded back onto the circle afterwards: the cost is the occupied
// cells times the taps (a few peaks cost microseconds, not the whole circle times the taps),
// and the inner loop has no index wrapping, so it vectorises.
double smoothed_mode(const std::vector<double>& histogram, double sigma_cells) {
  const auto n_cells = static_cast<int64_t>(histogram.size());
  const int64_t reach = std::min<int64_t>(n_cells / 2, static_cast<int64_t>(std::ceil(3 * sigma_cells)));
  const int64_t width = 2 * reach + 1;
  std::vector<double> taps(static_cast<std::size_t>(width));
  for (int64_t k = -reach; k <= reach; ++k)
    taps[static_cast<std::size_t>(k + reach)] = std::exp(-0.5 * (k / sigma_cells) * (k / sigma_cells));
  // line[i] is cell i - reach; cells that fall off either end come back around below.
  std::vector<double> line(static_cast<std::size_t>(n_cells + 2 * reach), 0.0);
  for (int64_t c = 0; c < n_cells; ++c) {
    const double w = histogram[static_cast<std::size_t>(c)];
    if (w == 0.0) continue;
    double* out = line.data() + c;
    const double* tap = taps.data();
    for (int64_t k = 0; k < width; ++k) out[k] += w * tap[k];
  }
  for (int64_t i = 0; i < reach; ++i) {
    line[static_cast<std::size_t>(n_cells + i)] += line[static_cast<std::size_t>(i)];
    line[static_cast<std::size_t>(reach + i)] += line[static_cast<std::size_t>(n_cells + reach + i)];
  }
  int64_t best_cell = 0;
  double best = -1.0;
  for (int64_t c = 0; c < n_cells; ++c) {
    const double sum = line[static_cast<std::size_t>(c + reach)];
    if (sum > best) {
      best = sum;
      best_cell = c;
    }
  }
  return (best_cell + 0.5) / n_cells - 0.5;
}

// Mean shift over the cells: each step moves to the Gaussian-weighted (sigma bins, cut at 4
// sigma) mean of the cells' circular offsets from the current centre. A cell counts with its
// own mean deviation, so a set of equal deviations is found exactly.
double mean_shift(const Cells& cells, double centre, double sigma, int steps) {
  const double inv_two_var = 0.5 / (sigma * sigma);
  const double window = std::min(0.5, 4.0 * sigma);
  // The occupied cells once, not the whole circle at every step.
  std::vector<std::size_t> occupied;
  for (std::size_t c = 0; c < cells.weight.size(); ++c)
    if (cells.weight[c] != 0.0) occupied.push_back(c);
  for (int step = 0; step < steps; ++step) {
    double num = 0.0, den = 0.0;
    for (const std::size_t c : occupied) {
      const double d = wrap(cells.mean[c] - centre);
      if (std::fabs(d) > window) continue;
      const double g = cells.weight[c] * std::exp(-d * d * inv_two_var);
      num += g * d;
      den += g;
    }
    if (!(den > 0)) break;
    const double move = num / den;
    centre = wrap(centre + move);
    if (std::fabs(move) < 1e-12) break;
  }
  return centre;
}

// The cells merged factor at a time (the last group may be shorter), each keeping the total
// weight and the weighted mean of its deviations. The wide search works on these: its
// 15-cent kernels see no difference between 0.1-cent and 1-cent cells, and cost a hundredth.
Cells coarsen(const Cells& cells, int64_t factor) {
  const auto n = static_cast<int64_t>(cells.weight.size());
  Cells out;
  const int64_t n_out = (n + factor - 1) / factor;
  out.weight.assign(static_cast<std::size_t>(n_out), 0.0);
  out.mean.assign(static_cast<std::size_t>(n_out), 0.0);
  for (int64_t c = 0; c < n; ++c) {
    const double w = cells.weight[static_cast<std::size_t>(c)];
    if (w == 0.0) continue;
    out.weight[static_cast<std::size_t>(c / factor)] += w;
    out.mean[static_cast<std::size_t>(c / factor)] += w * cells.mean[static_cast<std::size_t>(c)];
  }
  for (std::size_t c = 0; c < out.weight.size(); ++c)
    if (out.weight[c] > 0) out.mean[c] /= out.weight[c];
  return out;
}

// Weight of the cells whose mean lies within radius bins of centre (circularly).
double mass_within(const Cells& cells, double centre, double radius) {
  double mass = 0.0;
  for (std::size_t c = 0; c < cells.weight.size(); ++c)
    if (cells.weight[c] > 0 && std::fabs(wrap(cells.mean[c] - centre)) <= radius) mass += cells.weight[c];
  return mass;
}

}  // namespace

TuningEstimate tuning_from_frequencies(const double* freqs, const double* weights, int64_t n,
                                       double resolution, int32_t bins_per_octave) {
  if (!(resolution >= min_resolution && resolution < 1))
    throw_bad_parameter("resolution", "in [1e-9, 1)", resolution);
  if (bins_per_octave < 1)
    throw_bad_parameter("bins_per_octave", "at least 1", int64_t{bins_per_octave});
  const double cents_per_bin = 1200.0 / bins_per_octave;

  // Circular histogram over one bin, cells of cell_cents (at least 16 cells).
  const int64_t n_cells = std::max<int64_t>(16, std::llround(cents_per_bin / cell_cents));
  const double cells_per_cent = n_cells / cents_per_bin;
  Cells cells;
  cells.weight.assign(static_cast<std::size_t>(n_cells), 0.0);
  cells.mean.assign(static_cast<std::size_t>(n_cells), 0.0);
  TuningEstimate estimate;
  for (int64_t i = 0; i < n; ++i) {
    const double f = freqs[i];
    const double weight = weights ? weights[i] : 1.0;
    if (!(std::isfinite(f) && f > 0 && std::isfinite(weight) && weight > 0)) continue;
    const double d = wrap(bins_per_octave * std::log2(f / 440.0));
    int64_t cell = static_cast<int64_t>(std::floor((d + 0.5) * n_cells));
    cell = std::min<int64_t>(std::max<int64_t>(cell, 0), n_cells - 1);
    cells.weight[static_cast<std::size_t>(cell)] += weight;
    cells.mean[static_cast<std::size_t>(cell)] += weight * d;
    ++estimate.n_used;
  }
  if (estimate.n_used == 0) return estimate;
  for (std::size_t c = 0; c < cells.weight.size(); ++c)
    if (cells.weight[c] > 0) cells.mean[c] /= cells.weight[c];

  const double bins_per_cent = 1.0 / cents_per_bin;
  double centre = mean_shift(cells, smoothed_mode(cells.weight, smoothing_cents * cells_per_cent),
                             shift_cents * bins_per_cent, mean_shift_steps);
  const auto factor = std::max<int64_t>(1, static_cast<int64_t>(wide_coarse_cents * cells_per_cent));
  const Cells coarse = coarsen(cells, factor);
  const double coarse_per_cent = static_cast<double>(coarse.weight.size()) / cents_per_bin;
  const double wide = mean_shift(coarse, smoothed_mode(coarse.weight, wide_smoothing_cents * coarse_per_cent),
                                 wide_shift_cents * bins_per_cent, wide_shift_steps);
  const double core = mass_within(cells, centre, core_cents * bins_per_cent);
  const double cluster = mass_within(cells, wide, cluster_cents * bins_per_cent);
  if (core < min_core_share * cluster) centre = wide;

  // centre is in [-0.5, 0.5), so the grid index is at most 5e8 in magnitude and exact.
  double tuning = std::round(centre / resolution) * resolution;
  if (tuning >= 0.5) tuning -= 1.0;
  if (tuning < -0.5) tuning += 1.0;
  estimate.tuning = tuning;
  return estimate;
}

}  // namespace velmorand::tuning
