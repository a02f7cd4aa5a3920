// OctaveKernel: one octave's filters as a sparse frequency-domain matrix in compressed-row
// form, and build_octave_kernel, which computes it from the octave's slice of the filter bank.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace velmorand {

struct OctaveKernel {
  int32_t n_rows = 0;                  // bins of the octave; row r is its r-th lowest bin
  int32_t n_fft = 1;                   // FFT size, a power of two >= 1
  std::vector<int32_t> row_offsets;    // n_rows + 1 offsets into columns / values
  std::vector<int32_t> columns;        // spectrum bin 0 .. n_fft/2, ascending within a row
  std::vector<std::complex<float>> values;
};

// Row r's output for a frame half spectrum F is sum_e values[e] * F[columns[e]] (no conjugate).
// freqs and alphas hold the octave's n_rows ascending centre frequencies and bandwidths;
// octave_sr is the rate the octave is analysed at, base_sr the top octave's rate.
// Throws std::bad_alloc; std::invalid_argument when n_fft would exceed 2^30.
OctaveKernel build_octave_kernel(const double* freqs, const double* alphas, int32_t n_rows,
                                 double octave_sr, double base_sr, double filter_scale,
                                 double sparsity);

}  // namespace velmorand
