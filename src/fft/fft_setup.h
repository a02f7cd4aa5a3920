// FftSetup: the immutable per-size tables of the forward FFTs, and the process-wide
// FftSetupCache that creates one setup per power-of-two size and hands the same one to every
// caller for the life of the process.
#pragma once

#include <cstdint>
#include <vector>

#include "common/aligned_buffer.h"

namespace velmorand::fft {

// Largest supported size is 2^max_log2n.
inline constexpr int32_t max_log2n = 30;

// Tables for size n = 2^log2n, built once and then only read, by any number of threads.
// Twiddles are computed in double precision and rounded once. Up to moderate sizes they are
// stored in the order the kernels read them; for large sizes the setup keeps a two-level table
// of about 2 sqrt(n) roots instead, from which the kernels make the rest on the fly, so a 2^30
// setup holds about a megabyte.
struct FftSetup {
  int32_t log2n = 0;
  int32_t n = 1;
  // Implementation tables; their layouts are private to the fft sources (fft_kernels.h).
  AlignedBuffer small_twiddle_re;  // W_n^j, j < n/2, for the scalar path (n <= 64 only)
  AlignedBuffer small_twiddle_im;
  AlignedBuffer stage_twiddles;    // radix-4 passes of sub-transform sizes 4 .. n_stage_max
  AlignedBuffer stage8_twiddles;   // radix-8 passes of sub-transform sizes 16 .. n_stage_max
  int64_t n_stage_max = 0;
  AlignedBuffer cross_full;        // last step of the complex FFT of n points
  AlignedBuffer cross_half;        // last step of the complex FFT of n/2 points
  AlignedBuffer post_re;           // W_n^k, k = 0 .. n/4, for the real FFT's last pass
  AlignedBuffer post_im;
  AlignedBuffer frame_block;       // the one-frame transform's first twiddles, as vectors
  std::vector<double> root_hi;     // two-level roots, (re, im) pairs; empty when not needed
  std::vector<double> root_lo;
  int32_t root_lo_bits = 0;
};

// Builds a setup for size 2^log2n, 0 <= log2n <= max_log2n. Throws std::invalid_argument
// for a log2n outside that range, std::bad_alloc when the tables cannot be allocated.
FftSetup create_fft_setup(int32_t log2n);

// The cached setup for 2^log2n, created under the cache's mutex on the first request of that
// size; later requests find it without taking the lock. The reference stays valid and the setup unchanged until the process exits, so callers
// use it without a lock. Thread-safe. Takes no other lock while holding its own. Throws like
// create_fft_setup, leaving the cache as it was.
const FftSetup& get_fft_setup(int32_t log2n);

// Number of setups created so far in this process (for tests of the one-per-size promise).
int64_t fft_setup_count();

// The smallest k >= 0 with 2^k >= n, for n >= 1.
int32_t ceil_log2(int64_t n);

}  // namespace velmorand::fft
