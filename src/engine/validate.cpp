#include "engine/validate.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/filter_bank.h"
#include "engine/octave_kernel.h"
#include "engine/validate_options.h"

namespace velmorand {

namespace {

// Shortest text that reads back as the same double ("22050", "1e+300", "nan", "inf").
std::string format_value(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// The parameters that every derived quantity depends on, for messages about those quantities.
std::string describe_design(const CqtParams& p) {
  return "fmin " + format_value(p.fmin > 0 ? p.fmin : default_fmin) + " with n_bins " +
         std::to_string(p.n_bins) + ", bins_per_octave " + std::to_string(p.bins_per_octave) +
         ", sr " + format_value(p.sr) + " and filter_scale " + format_value(p.filter_scale);
}

[[noreturn]] void throw_bad_design(const CqtParams& p, const std::string& what) {
  throw std::invalid_argument(describe_design(p) + " gives " + what);
}

// Every row of a kernel takes one complex FFT of its octave's size when the kernel is built.
// Past this many points in all (minutes of work for the first call), a request would look
// like a hang, so it is refused instead; ordinary banks need well under 2^24.
constexpr double max_kernel_points = 68719476736.0;  // 2^36

[[noreturn]] void throw_too_much_kernel(const CqtParams& p, double n_points) {
  throw std::invalid_argument(describe_design(p) + " needs octave kernels of " + format_value(n_points) +
                              " FFT points in all (rows times FFT size), more than the limit of 2^36");
}

bool finite_and_positive(double value) { return std::isfinite(value) && value > 0; }

void check_bins(const CqtParams& p, const std::vector<double>& values, const char* quantity,
                const char* unit) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (!finite_and_positive(values[k])) {
      throw_bad_design(p, std::string("a ") + quantity + " of " + format_value(values[k]) + unit +
                              " at bin " + std::to_string(k));
    }
  }
}

}  // namespace

void throw_bad_parameter(const char* name, const char* requirement, double value) {
  throw std::invalid_argument(std::string(name) + " must be " + requirement + ", got " +
                              format_value(value));
}

void throw_bad_parameter(const char* name, const char* requirement, int64_t value) {
  throw std::invalid_argument(std::string(name) + " must be " + requirement + ", got " +
                              std::to_string(value));
}

void validate_cqt_request(const CqtParams& p, int64_t n_samples) {
  // First, before anything else: what the bins' growable arrays would report.
  if (p.n_bins < 0) throw std::length_error("vector");
  if (p.n_bins < 2) throw_bad_parameter("n_bins", "at least 2", int64_t{p.n_bins});
  if (p.bins_per_octave < 1) {
    throw_bad_parameter("bins_per_octave", "at least 1", int64_t{p.bins_per_octave});
  }
  validate_cqt_options(p);
  if (p.hop < 1) throw_bad_parameter("hop", "at least 1", int64_t{p.hop});
  if (!finite_and_positive(p.sr)) throw_bad_parameter("sr", "a finite number above 0", p.sr);
  if (!finite_and_positive(p.filter_scale)) {
    throw_bad_parameter("filter_scale", "a finite number above 0", p.filter_scale);
  }
  if (!(p.sparsity >= 0 && p.sparsity < 1)) {
    throw_bad_parameter("sparsity", "at least 0 and below 1", p.sparsity);
  }
  if (n_samples < 0 || n_samples > max_signal_length) {
    throw_bad_parameter("n_samples", "between 0 and 2147483647", n_samples);
  }

  // The highest bin first, by the design's own formula, so that a huge n_bins whose top
  // frequencies overflow is refused before the bins' arrays are made.
  const double fmin = p.fmin > 0 ? p.fmin : default_fmin;
  const double f_top =
      std::exp2(static_cast<double>(p.n_bins - 1) * (1.0 / p.bins_per_octave)) * fmin;
  if (!finite_and_positive(f_top)) {
    throw_bad_design(p, "a centre frequency of " + format_value(f_top) + " Hz at bin " +
                            std::to_string(p.n_bins - 1));
  }

  // For a very large bank, a lower bound of the kernels' total size before its arrays are
  // allocated (smaller banks get the exact, more telling checks below): no bin's filter is
  // shorter than the top bin's at the lowest rate early decimation can reach (sr / 2^t, t the
  // hop's factors of two), and every bin's row needs an FFT at least that long. Half the bound
  // leaves room for rounding and the one-sided bandwidths at the bank's ends.
  {
    const double r = 1.0 / p.bins_per_octave;
    const double e = std::exp2(2.0 * r);
    const double alpha = (e - 1) / (e + 1);
    const int trailing_zeros = std::countr_zero(static_cast<uint32_t>(p.hop));
    const double shortest = (p.filter_scale * std::ldexp(p.sr, -trailing_zeros)) / (f_top * alpha);
    const double least_points = 0.5 * static_cast<double>(p.n_bins) * std::max(1.0, shortest);
    if (p.n_bins > (1 << 20) && least_points > max_kernel_points) throw_too_much_kernel(p, least_points);
  }

  const FilterBank bank = design_filter_bank(p);
  check_bins(p, bank.freqs, "centre frequency", " Hz");
  check_bins(p, bank.alphas, "relative bandwidth", "");
  const double cutoff = request_cutoff(bank, p);
  if (!finite_and_positive(cutoff)) throw_bad_design(p, "a cutoff of " + format_value(cutoff) + " Hz");

  // The rates, hop and length exactly as the octave pipeline tracks them.
  const int32_t n_octaves = count_octaves(p.n_bins, p.bins_per_octave);
  const int32_t n_early = early_decimation_count(p.sr, cutoff, p.hop, n_octaves);
  double sr = p.sr;
  int32_t hop = p.hop;
  int64_t length = n_samples;
  for (int32_t i = 0; i < n_early; ++i) {
    sr = sr * 0.5;
    hop = hop / 2;
    length = (length + 1) / 2;
  }
  const double base_sr = sr;
  // The final scaling multiplies by float(1 / sqrt(L)): a length so short that this overflows
  // would turn every coefficient of its bin into NaN.
  const std::vector<double> lengths =
      request_filter_lengths(bank, p, 0, p.n_bins, base_sr);
  check_bins(p, lengths, "filter length", " samples");
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    if (!std::isfinite(static_cast<float>(1.0 / std::sqrt(lengths[k])))) {
      throw_bad_design(p, "a filter length of " + format_value(lengths[k]) + " samples at bin " +
                              std::to_string(k) + ", too short to scale in single precision");
    }
  }

  // The top octave has the most frames; the engine counts them in 32 bits.
  if (length / hop + 1 > max_signal_length) {
    throw std::invalid_argument("n_samples " + std::to_string(n_samples) + " with hop " +
                                std::to_string(p.hop) + " gives " +
                                std::to_string(length / hop + 1) +
                                " frames, more than 2147483647");
  }

  const int64_t width = std::min(p.n_bins, p.bins_per_octave);
  double octave_sr = base_sr;
  double kernel_points = 0;
  for (int64_t o = 0; o < n_octaves; ++o) {
    const int64_t lo = std::max(int64_t{0}, p.n_bins - (o + 1) * width);
    const int64_t hi = p.n_bins - o * width;
    const std::vector<double> octave_lengths =
        request_filter_lengths(bank, p, static_cast<int32_t>(lo), static_cast<int32_t>(hi - lo),
                               octave_sr);
    // The kernel's phases are taken per sample through 1 / octave_sr: a rate whose reciprocal
    // overflows (below about 5.6e-309 Hz) would fill the kernel, and every result, with NaN.
    if (!std::isfinite(1.0 / octave_sr)) {
      throw_bad_design(p, "an octave analysed at " + format_value(octave_sr) +
                              " Hz, a rate too low to take its reciprocal");
    }
    const double longest = *std::max_element(octave_lengths.begin(), octave_lengths.end());
    if (!(longest <= max_filter_length)) {
      throw_bad_design(p, "a filter of " + format_value(longest) + " samples in octave " +
                              std::to_string(o) + " (at " + format_value(octave_sr) +
                              " Hz), longer than the largest FFT of 2^30 points");
    }
    kernel_points += static_cast<double>(hi - lo) * std::ldexp(1.0, kernel_log2_fft_size(longest));
    // The pipeline halves the rate only while the hop stays even.
    if (hop % 2 == 0) {
      hop = hop / 2;
      octave_sr = octave_sr * 0.5;
    }
  }
  if (kernel_points > max_kernel_points) throw_too_much_kernel(p, kernel_points);
}

}  // namespace velmorand
