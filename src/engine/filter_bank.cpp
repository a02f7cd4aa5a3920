#include "engine/filter_bank.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "engine/parameter_error.h"
#include "engine/window.h"

namespace velmorand {

FilterBank design_filter_bank(const CqtParams& params) {
  const int32_t n_bins = params.n_bins;
  // The message of the growable array that a negative count would make fail.
  if (n_bins < 0) throw std::length_error("vector");
  // Two bins are the least that define a log2 spacing; anything less would read past the end.
  if (n_bins < 2) throw_bad_parameter("n_bins", "at least 2", int64_t{n_bins});

  FilterBank bank;
  bank.freqs.resize(static_cast<std::size_t>(n_bins));
  bank.alphas.resize(static_cast<std::size_t>(n_bins));

  if (!params.freqs.empty()) {
    // Explicit frequencies (validate_cqt_options checked their count and order).
    if (params.freqs.size() != bank.freqs.size()) {
      throw_bad_parameter("freqs", "n_bins values long", static_cast<int64_t>(params.freqs.size()));
    }
    bank.freqs = params.freqs;
  } else {
    // NaN compares false here as well, so it takes the default like zero and negatives do.
    const double fmin = params.fmin > 0 ? params.fmin : default_fmin;
    // One reciprocal for all bins: exp2(k * r) is what equal requests must reproduce bit for bit.
    const double r = 1.0 / params.bins_per_octave;
    for (int32_t k = 0; k < n_bins; ++k) {
      bank.freqs[k] = std::exp2(static_cast<double>(k) * r) * fmin;
    }
  }

  std::vector<double> log_freqs(bank.freqs.size());
  for (int32_t k = 0; k < n_bins; ++k) log_freqs[k] = std::log2(bank.freqs[k]);
  // Local bins per octave: one-sided at the two ends, central inside.
  const auto alpha_from = [](double local_bins_per_octave) {
    const double e = std::exp2(2.0 / local_bins_per_octave);
    return (e - 1.0) / (e + 1.0);
  };
  bank.alphas[0] = alpha_from(1.0 / (log_freqs[1] - log_freqs[0]));
  for (int32_t k = 1; k + 1 < n_bins; ++k) {
    bank.alphas[k] = alpha_from(2.0 / (log_freqs[k + 1] - log_freqs[k - 1]));
  }
  bank.alphas[n_bins - 1] = alpha_from(1.0 / (log_freqs[n_bins - 1] - log_freqs[n_bins - 2]));
  return bank;
}

std::vector<double> filter_lengths(const double* freqs, const double* alphas, int32_t n, double sr,
                                   double filter_scale) {
  std::vector<double> lengths(static_cast<std::size_t>(std::max(n, int32_t{0})));
  const double scaled_sr = filter_scale * sr;
  for (int32_t k = 0; k < n; ++k) lengths[k] = scaled_sr / (freqs[k] * alphas[k]);
  return lengths;
}

double bin_gamma(const FilterBank& bank, const CqtParams& params, int32_t k) {
  return params.erb_gamma ? (24.7 * bank.alphas[k]) / 0.108 : params.gamma;
}

double request_cutoff(const FilterBank& bank, const CqtParams& params) {
  // A filter of bandwidth B = alpha f + gamma is filter_scale * sr / B samples long, so its
  // window's main lobe reaches half_bandwidth * B / filter_scale above f. Hann's half bandwidth
  // is the bare module's constant, 0.750091552734375.
  const double half_bandwidth = 0.5 * window_bandwidth(params.window);
  const double inv_scale = 1.0 / params.filter_scale;
  // The bare module's request (hann, constant-Q) has no gamma term at all. Every other request
  // adds one even where gamma is 0: a term that is +0, except that an infinite 1 / filter_scale
  // (a subnormal filter_scale) makes it NaN, so that such a cutoff reads 0 instead of infinity
  // (refused either way, by the planner's check of the cutoff).
  const bool gamma_term =
      params.erb_gamma || params.gamma != 0 || params.window.kind != WindowKind::hann;
  double cutoff = 0.0;
  for (std::size_t k = 0; k < bank.freqs.size(); ++k) {
    // Kept as separate products and sums; the build never fuses them (-ffp-contract=off).
    double edge = ((bank.alphas[k] * half_bandwidth) * inv_scale + 1.0) * bank.freqs[k];
    if (gamma_term) {
      edge += (bin_gamma(bank, params, static_cast<int32_t>(k)) * half_bandwidth) * inv_scale;
    }
    if (edge > cutoff) cutoff = edge;
  }
  return cutoff;
}

double filter_cutoff(const FilterBank& bank, double filter_scale) {
  CqtParams constant_q_hann;
  constant_q_hann.filter_scale = filter_scale;
  return request_cutoff(bank, constant_q_hann);
}

std::vector<double> request_filter_lengths(const FilterBank& bank, const CqtParams& params,
                                           int32_t lo, int32_t n, double sr) {
  // Constant-Q: the bare module's formula, bit for bit.
  if (!params.erb_gamma && params.gamma == 0) {
    return filter_lengths(bank.freqs.data() + lo, bank.alphas.data() + lo, n, sr, params.filter_scale);
  }
  std::vector<double> lengths(static_cast<std::size_t>(std::max(n, int32_t{0})));
  const double scaled_sr = params.filter_scale * sr;
  for (int32_t j = 0; j < n; ++j) {
    const int32_t k = lo + j;
    lengths[j] = scaled_sr / (bank.freqs[k] * bank.alphas[k] + bin_gamma(bank, params, k));
  }
  return lengths;
}

std::vector<float> output_bin_scales(const FilterBank& bank, const CqtParams& params, double base_sr) {
  const std::vector<double> lengths =
      request_filter_lengths(bank, params, 0, static_cast<int32_t>(bank.freqs.size()), base_sr);
  std::vector<float> scales(lengths.size());
  // The kernels are built for the rate after early decimation, where every filter is 2^h times
  // shorter; the unscaled response must not depend on how often the request was halved (that
  // is, on n_bins), so it takes back sqrt(2^h). Exactly 1 without early decimation.
  const float unscaled = static_cast<float>(std::sqrt(params.sr / base_sr));
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    scales[k] = params.scale ? static_cast<float>(1.0 / std::sqrt(lengths[k])) : unscaled;
  }
  return scales;
}

int32_t count_octaves(int32_t n_bins, int32_t bins_per_octave) {
  return static_cast<int32_t>(
      std::ceil(static_cast<double>(n_bins) / static_cast<double>(bins_per_octave)));
}

int32_t early_decimation_count(double sr, double cutoff, int32_t hop, int32_t n_octaves) {
  // Kept in double until compared with c2 (at most 31), so an extreme or NaN ratio never
  // reaches an out-of-range integer conversion.
  const double c1 = std::max(std::ceil(std::log2(0.5 * sr / cutoff)), 2.0) - 2.0;
  const int32_t trailing_zeros =
      (hop > 0 && hop % 2 == 0) ? std::countr_zero(static_cast<uint32_t>(hop)) : 0;
  const int32_t c2 = std::max(0, trailing_zeros - n_octaves + 1);
  return c1 < c2 ? static_cast<int32_t>(c1) : c2;
}

}  // namespace velmorand
