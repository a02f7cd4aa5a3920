// OctaveKernel: one octave's filters as a sparse frequency-domain matrix in compressed-row
// form, and build_octave_kernel, which computes it from the octave's slice of the filter bank.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "engine/cqt.h"
#include "engine/parallel_ranges.h"

namespace velmorand {

struct OctaveKernel {
  int32_t n_rows = 0;                  // bins of the octave; row r is its r-th lowest bin
  int32_t n_fft = 1;                   // FFT size, a power of two >= 1
  std::vector<int32_t> row_offsets;    // n_rows + 1 offsets into columns / values
  std::vector<int32_t> columns;        // spectrum bin 0 .. n_fft/2, ascending within a row
  std::vector<std::complex<float>> values;
};

// Longest filter, in samples, that an octave kernel holds: n_fft is 32-bit and at most 2^30.
inline constexpr double max_filter_length = 1073741824.0;

// Base-2 logarithm of the FFT size for an octave whose longest filter is longest_length
// samples: the smallest power of two, counting 1, 2, 4, ..., that is at least
// ceil(longest_length). Throws std::invalid_argument when longest_length is NaN or above
// max_filter_length.
int32_t kernel_log2_fft_size(double longest_length);

// Row r's output for a frame half spectrum F is sum_e values[e] * F[columns[e]] (no conjugate).
// freqs and alphas hold the octave's n_rows ascending centre frequencies and bandwidths;
// octave_sr is the rate the octave is analysed at, base_sr the top octave's rate.
// Big kernels (plan_kernel_rows) build their rows on worker threads, all joined before it
// returns or throws; the kernel is the same whatever the thread count.
// Needs n_rows >= 1. Throws std::bad_alloc; std::invalid_argument when a filter length is
// negative or NaN or n_fft would exceed 2^30; std::system_error "thread constructor failed"
// when a worker cannot be started. Not shared state: callable from any thread (it takes the
// FFT setup cache's lock once).
OctaveKernel build_octave_kernel(const double* freqs, const double* alphas, int32_t n_rows,
                                 double octave_sr, double base_sr, double filter_scale,
                                 double sparsity);

// What shapes every row of a kernel besides its frequency and length.
struct KernelShape {
  WindowSpec window;      // the taps' periodic window over each filter's N taps
  double norm = 1.0;      // of the rounded taps: 1 (sum of moduli), 2, infinity (largest), 0 none
  double sparsity = 0.01;
};

// The general build: as above, with the filter lengths at octave_sr given (lengths, n_rows
// values, any formula: constant-Q, variable-Q) and the window and norm of shape. The first
// form is this one with hann, norm 1 and the lengths of filter_lengths. The multiplier of
// every row's taps is float(L / (norm * n_fft)), float(L / n_fft) for no norm.
OctaveKernel build_octave_kernel(const double* freqs, const double* lengths, int32_t n_rows,
                                 double octave_sr, double base_sr, const KernelShape& shape);

// The threads build_octave_kernel uses for n_rows rows of n_fft points when n_requested threads
// are asked for (n_threads = 1: the calling thread; else chunk rows per thread): threads only
// from 2^14 row samples (n_rows * n_fft), each with at least 2^13 of them, at most 24.
RangePlan plan_kernel_rows(int32_t n_rows, int32_t n_fft, int32_t n_requested);

}  // namespace velmorand
