#include "engine/octave_kernel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/filter_bank.h"
#include "engine/validate.h"
#include "fft/fft_ops.h"
#include "fft/fft_setup.h"

namespace velmorand {

namespace {

constexpr double two_pi = 6.283185307179586;

// Scratch of one kernel build, sized once for n_fft and reused for every row.
struct RowScratch {
  std::vector<float> tap_re, tap_im;    // the rounded filter taps g_i
  std::vector<float> frame_re, frame_im;  // the placed frame, then its spectrum in place
  std::vector<float> magnitudes;        // a_m of the half spectrum
  std::vector<float> sorted;
};

// The threshold below which a row's bins are dropped: the first magnitude, in ascending
// order, at which the running share of the row's total reaches sparsity; the largest
// magnitude when it never does or the row is all zero.
float sparsity_threshold(std::vector<float>& sorted, const std::vector<float>& magnitudes,
                         double total, double sparsity) {
  sorted.assign(magnitudes.begin(), magnitudes.end());
  std::sort(sorted.begin(), sorted.end());
  if (total > 0) {
    const double inv_total = 1.0 / total;
    double share = 0.0;
    for (const float v : sorted) {
      share = static_cast<double>(v) * inv_total + share;
      if (share >= sparsity) return v;
    }
  }
  return sorted.back();
}

// Appends one row's surviving spectrum bins to the kernel.
void append_row(OctaveKernel& kernel, RowScratch& s, double freq, double length,
                double inv_octave_sr, float octave_scale, const fft::FftSetup& setup,
                double sparsity) {
  const int32_t n_fft = kernel.n_fft;
  const int32_t n_half = n_fft / 2 + 1;
  const int32_t t0 = static_cast<int32_t>(std::floor(-0.5 * length));
  const int32_t t1 = static_cast<int32_t>(std::floor(0.5 * length));
  const int32_t n_taps = t1 - t0;

  std::fill(s.frame_re.begin(), s.frame_re.end(), 0.0f);
  std::fill(s.frame_im.begin(), s.frame_im.end(), 0.0f);
  if (n_taps > 0) {
    const double omega = two_pi * freq;
    const double inv_taps = 1.0 / n_taps;
    double magnitude_sum = 0.0;
    for (int32_t i = 0; i < n_taps; ++i) {
      const double phase = (static_cast<double>(t0 + i) * omega) * inv_octave_sr;
      // Periodic Hann over the taps: the first tap is 0, so a one-tap filter is all zero.
      const double w = 0.5 - 0.5 * std::cos((static_cast<double>(i) * two_pi) * inv_taps);
      s.tap_re[i] = static_cast<float>(w * std::cos(phase));
      s.tap_im[i] = static_cast<float>(w * std::sin(phase));
      magnitude_sum += static_cast<double>(std::hypot(s.tap_re[i], s.tap_im[i]));
    }
    // L1 normalisation and the length / n_fft factor as one multiplier.
    const float norm =
        magnitude_sum > 0 ? static_cast<float>(length / (magnitude_sum * n_fft)) : 1.0f;
    // Centred: the filter's time 0 lands on index n_fft / 2.
    const int32_t offset = (n_fft - n_taps) / 2;
    for (int32_t i = 0; i < n_taps; ++i) {
      s.frame_re[offset + i] = s.tap_re[i] * norm;
      s.frame_im[offset + i] = s.tap_im[i] * norm;
    }
  }

  fft::fft_complex_forward(setup, fft::SplitComplex{s.frame_re.data(), s.frame_im.data()});

  double total = 0.0;
  for (int32_t m = 0; m < n_half; ++m) {
    s.magnitudes[m] = std::hypot(s.frame_re[m], s.frame_im[m]);
    total += static_cast<double>(s.magnitudes[m]);
  }
  const float threshold = sparsity_threshold(s.sorted, s.magnitudes, total, sparsity);
  for (int32_t m = 0; m < n_half; ++m) {
    // Bins equal to the threshold survive, so at least the largest one always does.
    if (threshold > s.magnitudes[m]) continue;
    kernel.columns.push_back(m);
    kernel.values.emplace_back(s.frame_re[m] * octave_scale, s.frame_im[m] * octave_scale);
  }
  kernel.row_offsets.push_back(static_cast<int32_t>(kernel.columns.size()));
}

}  // namespace

int32_t kernel_log2_fft_size(double longest_length) {
  if (!(longest_length <= max_filter_length)) {
    throw std::invalid_argument("octave kernel: a filter of " + std::to_string(longest_length) +
                                " samples needs an FFT larger than 2^30 points");
  }
  // ceil of a length <= 1 (zero or negative too) asks for the smallest size, 1.
  const double needed = std::ceil(longest_length);
  return needed <= 1 ? 0 : fft::ceil_log2(static_cast<int64_t>(needed));
}

OctaveKernel build_octave_kernel(const double* freqs, const double* alphas, int32_t n_rows,
                                 double octave_sr, double base_sr, double filter_scale,
                                 double sparsity) {
  if (n_rows < 1) throw_bad_parameter("octave kernel n_rows", "at least 1", int64_t{n_rows});
  const std::vector<double> lengths = filter_lengths(freqs, alphas, n_rows, octave_sr, filter_scale);
  double longest = lengths[0];
  for (const double length : lengths) {
    // A negative length would give a negative tap count; NaN would reach floor() unchecked.
    if (!(length >= 0)) throw_bad_parameter("octave kernel filter length", "at least 0", length);
    longest = std::max(longest, length);
  }
  const int32_t log2n = kernel_log2_fft_size(longest);
  const fft::FftSetup& setup = fft::get_fft_setup(log2n);

  OctaveKernel kernel;
  kernel.n_rows = n_rows;
  kernel.n_fft = int32_t{1} << log2n;
  kernel.row_offsets.reserve(static_cast<std::size_t>(n_rows) + 1);
  kernel.row_offsets.push_back(0);

  const auto n_fft = static_cast<std::size_t>(kernel.n_fft);
  const std::size_t n_half = n_fft / 2 + 1;
  // The taps never outnumber ceil(length), hence never n_fft.
  RowScratch scratch{std::vector<float>(n_fft), std::vector<float>(n_fft),
                     std::vector<float>(n_fft), std::vector<float>(n_fft),
                     std::vector<float>(n_half), std::vector<float>(n_half)};
  const float octave_scale = static_cast<float>(std::sqrt(base_sr / octave_sr));
  const double inv_octave_sr = 1.0 / octave_sr;
  for (int32_t j = 0; j < n_rows; ++j) {
    append_row(kernel, scratch, freqs[j], lengths[j], inv_octave_sr, octave_scale, setup, sparsity);
  }
  return kernel;
}

}  // namespace velmorand
