#include "engine/octave_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/cancellation.h"
#include "engine/filter_bank.h"
#include "engine/parallel_ranges.h"
#include "engine/validate.h"
#include "engine/window.h"
#include "fft/fft_ops.h"
#include "fft/fft_setup.h"

namespace velmorand {

namespace {

constexpr double two_pi = 6.283185307179586;
// Rows go to worker threads from 2^14 row samples (rows times n_fft), at least 2^13 each:
// a row of n_fft 1024 takes some 30 us, a thread start some 30 us more.
constexpr int64_t min_threaded_row_samples = int64_t{1} << 14;
constexpr int64_t min_row_samples_per_thread = int64_t{1} << 13;

// hypotf for n pairs: the C library's single-precision hypot computes exactly this for finite
// arguments (squares exact in double, one rounded sum, a correctly rounded root, one rounding
// to float), and as a call in the loops that sum the magnitudes it was the largest cost of a
// kernel build. Here the roots run independently of each other, the sums in order elsewhere.
// A result that is not finite (non-finite arguments, or an overflow) is redone by the library,
// for its rules on infinities and NaNs.
void magnitudes_of(const float* re, const float* im, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const double r = re[i], m = im[i];
    out[i] = static_cast<float>(std::sqrt(r * r + m * m));
  }
  for (int32_t i = 0; i < n; ++i) {
    if (!std::isfinite(out[i])) out[i] = std::hypot(re[i], im[i]);
  }
}

// Scratch of one range of rows, sized once for n_fft and reused for every row.
struct RowScratch {
  std::vector<float> tap_re, tap_im;      // the rounded filter taps g_i
  std::vector<float> tap_magnitudes;
  std::vector<float> frame_re, frame_im;  // the placed frame, then its spectrum in place
  std::vector<float> magnitudes;          // a_m of the half spectrum
  std::vector<uint32_t> sorted, sort_buffer;

  // The taps never outnumber ceil(length), hence never n_fft.
  explicit RowScratch(std::size_t n_fft)
      : tap_re(n_fft), tap_im(n_fft), tap_magnitudes(n_fft), frame_re(n_fft), frame_im(n_fft), magnitudes(n_fft / 2 + 1),
        sorted(n_fft / 2 + 1), sort_buffer(n_fft / 2 + 1) {}
};

// Entries of consecutive rows: row_ends[r] is the end of row r's entries in columns / values.
struct RowEntries {
  std::vector<int32_t>& row_ends;
  std::vector<int32_t>& columns;
  std::vector<std::complex<float>>& values;
};

// What every row of one kernel shares.
struct RowsJob {
  const double* freqs;
  const double* lengths;
  int32_t n_fft;
  double inv_octave_sr;
  float octave_scale;
  const fft::FftSetup* setup;
  double sparsity;
  WindowSpec window;
  double norm;  // 1, 2, infinity, or 0 for none
};

// Sorts the magnitudes ascending as the bit patterns of non-negative floats, which order like
// their values: a radix sort, four passes of eight bits, much faster than comparisons on the
// few hundred values of a row. Leaves the patterns in s.sorted.
void sort_magnitudes(RowScratch& s, std::size_t n) {
  uint32_t counts[4][256] = {};
  for (std::size_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &s.magnitudes[i], sizeof bits);
    s.sorted[i] = bits;
    for (int pass = 0; pass < 4; ++pass) ++counts[pass][(bits >> (8 * pass)) & 0xff];
  }
  uint32_t* from = s.sorted.data();
  uint32_t* to = s.sort_buffer.data();
  for (int pass = 0; pass < 4; ++pass) {
    // A byte that all values share leaves the order as it is.
    if (counts[pass][(from[0] >> (8 * pass)) & 0xff] == n) continue;
    uint32_t start[256];
    uint32_t sum = 0;
    for (int b = 0; b < 256; ++b) {
      start[b] = sum;
      sum += counts[pass][b];
    }
    for (std::size_t i = 0; i < n; ++i) to[start[(from[i] >> (8 * pass)) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  if (from != s.sorted.data()) std::memcpy(s.sorted.data(), from, n * sizeof(uint32_t));
}

// The threshold below which a row's bins are dropped: the first magnitude, in ascending
// order, at which the running share of the row's total reaches sparsity; the largest
// magnitude when it never does or the row is all zero.
float sparsity_threshold(RowScratch& s, std::size_t n, double total, double sparsity) {
  sort_magnitudes(s, n);
  float v = 0;
  if (total > 0) {
    const double inv_total = 1.0 / total;
    double share = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(&v, &s.sorted[i], sizeof v);
      share = static_cast<double>(v) * inv_total + share;
      if (share >= sparsity) return v;
    }
  }
  std::memcpy(&v, &s.sorted[n - 1], sizeof v);
  return v;
}

// Appends one row's surviving spectrum bins.
void append_row(const RowsJob& job, int32_t row, RowScratch& s, RowEntries& out) {
  const int32_t n_fft = job.n_fft;
  const int32_t n_half = n_fft / 2 + 1;
  const double length = job.lengths[row];
  const int32_t t0 = static_cast<int32_t>(std::floor(-0.5 * length));
  const int32_t t1 = static_cast<int32_t>(std::floor(0.5 * length));
  const int32_t n_taps = t1 - t0;

  std::fill(s.frame_re.begin(), s.frame_re.end(), 0.0f);
  std::fill(s.frame_im.begin(), s.frame_im.end(), 0.0f);
  if (n_taps > 0) {
    const double omega = two_pi * job.freqs[row];
    const double inv_taps = 1.0 / n_taps;
    const bool hann = job.window.kind == WindowKind::hann;
    for (int32_t i = 0; i < n_taps; ++i) {
      const double phase = (static_cast<double>(t0 + i) * omega) * job.inv_octave_sr;
      // The periodic window over the taps; hann's first tap is 0, so a one-tap hann filter is
      // all zero.
      const double w = hann ? 0.5 - 0.5 * std::cos((static_cast<double>(i) * two_pi) * inv_taps)
                            : window_value(job.window, i, n_taps);
      // The compiler computes the two as one sincos.
      s.tap_re[i] = static_cast<float>(w * std::cos(phase));
      s.tap_im[i] = static_cast<float>(w * std::sin(phase));
    }
    magnitudes_of(s.tap_re.data(), s.tap_im.data(), s.tap_magnitudes.data(), n_taps);
    // The norm of the rounded taps, in double precision.
    double tap_norm = 1.0;
    if (job.norm == 1) {
      double magnitude_sum = 0.0;
      for (int32_t i = 0; i < n_taps; ++i) magnitude_sum += static_cast<double>(s.tap_magnitudes[i]);
      tap_norm = magnitude_sum;
    } else if (job.norm == 2) {
      double square_sum = 0.0;
      for (int32_t i = 0; i < n_taps; ++i) {
        const double m = s.tap_magnitudes[i];
        square_sum += m * m;
      }
      tap_norm = std::sqrt(square_sum);
    } else if (std::isinf(job.norm)) {
      double largest = 0.0;
      for (int32_t i = 0; i < n_taps; ++i) largest = std::max(largest, static_cast<double>(s.tap_magnitudes[i]));
      tap_norm = largest;
    }
    // The normalisation and the length / n_fft factor as one multiplier; an all-zero filter
    // is left as it is.
    const float norm =
        tap_norm > 0 ? static_cast<float>(length / (tap_norm * n_fft)) : 1.0f;
    // Centred: the filter's time 0 lands on index n_fft / 2.
    const int32_t offset = (n_fft - n_taps) / 2;
    for (int32_t i = 0; i < n_taps; ++i) {
      s.frame_re[offset + i] = s.tap_re[i] * norm;
      s.frame_im[offset + i] = s.tap_im[i] * norm;
    }
  }

  fft::fft_complex_forward(*job.setup, fft::SplitComplex{s.frame_re.data(), s.frame_im.data()});

  magnitudes_of(s.frame_re.data(), s.frame_im.data(), s.magnitudes.data(), n_half);
  double total = 0.0;
  for (int32_t m = 0; m < n_half; ++m) total += static_cast<double>(s.magnitudes[m]);
  const float threshold = sparsity_threshold(s, static_cast<std::size_t>(n_half), total, job.sparsity);
  for (int32_t m = 0; m < n_half; ++m) {
    // Bins equal to the threshold survive, so at least the largest one always does.
    if (threshold > s.magnitudes[m]) continue;
    out.columns.push_back(m);
    out.values.emplace_back(s.frame_re[m] * job.octave_scale, s.frame_im[m] * job.octave_scale);
  }
  out.row_ends.push_back(static_cast<int32_t>(out.columns.size()));
}

void append_rows(const RowsJob& job, int32_t first, int32_t last, RowEntries out) {
  RowScratch scratch(static_cast<std::size_t>(job.n_fft));
  for (int32_t row = first; row < last; ++row) {
    checkpoint();  // a long build stops within a row when its call is cancelled
    append_row(job, row, scratch, out);
  }
}

// The entries of one worker's rows, concatenated into the kernel once all have ended.
struct RowsPart {
  std::vector<int32_t> row_ends, columns;
  std::vector<std::complex<float>> values;
};

}  // namespace

RangePlan plan_kernel_rows(int32_t n_rows, int32_t n_fft, int32_t n_requested) {
  // In units of row samples: the plan's chunk is converted back to rows.
  const int64_t row_samples = int64_t{n_rows} * n_fft;
  const RangePlan by_samples = plan_ranges(row_samples, n_requested, min_threaded_row_samples,
                                           min_row_samples_per_thread, max_worker_threads);
  if (by_samples.n_threads < 2) return RangePlan{1, n_rows};
  const int32_t n_threads = std::min(by_samples.n_threads, n_rows);
  return RangePlan{n_threads, (n_rows + n_threads - 1) / n_threads};
}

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
  return build_octave_kernel(freqs, lengths.data(), n_rows, octave_sr, base_sr,
                             KernelShape{WindowSpec{}, 1.0, sparsity});
}

OctaveKernel build_octave_kernel(const double* freqs, const double* lengths_in, int32_t n_rows,
                                 double octave_sr, double base_sr, const KernelShape& shape) {
  if (n_rows < 1) throw_bad_parameter("octave kernel n_rows", "at least 1", int64_t{n_rows});
  const std::vector<double> lengths(lengths_in, lengths_in + n_rows);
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

  const RowsJob job{freqs,
                    lengths.data(),
                    kernel.n_fft,
                    1.0 / octave_sr,
                    static_cast<float>(std::sqrt(base_sr / octave_sr)),
                    &setup,
                    shape.sparsity,
                    shape.window,
                    shape.norm};
  // The variable is read only when threads could be used.
  const bool big = int64_t{n_rows} * kernel.n_fft >= min_threaded_row_samples;
  const RangePlan plan =
      big ? plan_kernel_rows(n_rows, kernel.n_fft, requested_thread_count()) : RangePlan{1, n_rows};
  if (plan.n_threads < 2) {
    append_rows(job, 0, n_rows, RowEntries{kernel.row_offsets, kernel.columns, kernel.values});
    return kernel;
  }
  // Rows are independent: each worker builds its own range, and the ranges are joined in row
  // order, so the kernel is the one the calling thread alone would build.
  std::vector<RowsPart> parts(static_cast<std::size_t>(plan.n_threads));
  run_ranges_on_threads(n_rows, plan, [&job, &parts, &plan](int64_t first, int64_t last) {
    RowsPart& part = parts[static_cast<std::size_t>(first / plan.chunk)];
    append_rows(job, static_cast<int32_t>(first), static_cast<int32_t>(last),
                RowEntries{part.row_ends, part.columns, part.values});
  });
  std::size_t n_entries = 0;
  for (const RowsPart& part : parts) n_entries += part.columns.size();
  kernel.columns.reserve(n_entries);
  kernel.values.reserve(n_entries);
  for (const RowsPart& part : parts) {
    const auto base = static_cast<int32_t>(kernel.columns.size());
    for (const int32_t end : part.row_ends) kernel.row_offsets.push_back(base + end);
    kernel.columns.insert(kernel.columns.end(), part.columns.begin(), part.columns.end());
    kernel.values.insert(kernel.values.end(), part.values.begin(), part.values.end());
  }
  return kernel;
}

}  // namespace velmorand
