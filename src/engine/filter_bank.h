// The filter-bank design of one transform: centre frequencies and relative bandwidths of
// every bin, filter lengths, the bank's upper band edge, octave count and early-decimation
// count. Pure double-precision arithmetic evaluated in a fixed order, because the
// kernel cache compares frequencies exactly: equal requests must give bit-identical values.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/cqt.h"

namespace velmorand {

struct FilterBank {
  std::vector<double> freqs;   // centre frequency of each bin, Hz, ascending
  std::vector<double> alphas;  // relative bandwidth of each bin
};

// freqs[k] = exp2(k * (1.0 / bins_per_octave)) * fmin', or params.freqs when it is not empty;
// alphas from the local log2 spacing (for any ascending freqs, (f[k+1] - f[k-1]) / (f[k+1] +
// f[k-1]) inside, its one-sided mirror at the two ends).
// Requires bins_per_octave >= 1 (unchecked). A negative n_bins throws
// std::length_error("vector"), an n_bins of 0 or 1 std::invalid_argument.
FilterBank design_filter_bank(const CqtParams& params);

// L_k = (filter_scale * sr) / (freqs[k] * alphas[k]) for the n values at freqs and alphas.
std::vector<double> filter_lengths(const double* freqs, const double* alphas, int32_t n, double sr,
                                   double filter_scale);

// Upper band edge of the highest-reaching filter of the bare module's analysis (hann,
// constant-Q) at filter_scale, Hz: request_cutoff of that request.
double filter_cutoff(const FilterBank& bank, double filter_scale);

// Bandwidth offset of bin k in Hz: params.gamma, or 24.7 alpha_k / 0.108 with erb_gamma.
double bin_gamma(const FilterBank& bank, const CqtParams& params, int32_t k);

// The cutoff of the request's filters (window, filter_scale and gamma included): the one every
// caller that decides the early decimation uses. The largest over bins of
// f_k + h (alpha_k f_k + gamma_k) / filter_scale with h half the window's bandwidth
// (window_bandwidth).
double request_cutoff(const FilterBank& bank, const CqtParams& params);

// Length in samples at rate sr of every bin's filter for the request, bins [lo, lo + n):
// filter_scale sr / (alpha_k f_k + gamma_k); without gamma exactly filter_lengths.
std::vector<double> request_filter_lengths(const FilterBank& bank, const CqtParams& params,
                                           int32_t lo, int32_t n, double sr);

// The factor every bin's coefficients are multiplied by at the end: float(1 / sqrt(L_k)) with
// L_k the filter length at base_sr (the rate after early decimation) when params.scale, else
// sqrt(sr / base_sr), so that the unscaled bins are sqrt(L_k at sr) times the scaled ones.
std::vector<float> output_bin_scales(const FilterBank& bank, const CqtParams& params, double base_sr);

// ceil(n_bins / bins_per_octave) in double precision.
int32_t count_octaves(int32_t n_bins, int32_t bins_per_octave);

// How often the signal may be halved before the first octave.
int32_t early_decimation_count(double sr, double cutoff, int32_t hop, int32_t n_octaves);

}  // namespace velmorand
