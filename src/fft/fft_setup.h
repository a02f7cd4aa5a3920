// FftSetup: the immutable per-size tables of the forward FFTs, and the process-wide
// FftSetupCache that creates one setup per power-of-two size and hands the same one to every
// caller for the life of the process.
#pragma once

#include <cstdint>

#include "common/aligned_buffer.h"

namespace velmorand::fft {

// Largest supported size is 2^max_log2n.
inline constexpr int32_t max_log2n = 30;

// Tables for size n = 2^log2n, built once and then only read, by any number of threads.
struct FftSetup {
  int32_t log2n = 0;
  int32_t n = 1;
  // Implementation tables (twiddle factors and the like); their layout is private to the
  // fft sources.
  AlignedBuffer twiddle_re;
  AlignedBuffer twiddle_im;
  AlignedBuffer real_twiddle_re;
  AlignedBuffer real_twiddle_im;
};

// Builds a setup for size 2^log2n, 0 <= log2n <= max_log2n. Throws std::invalid_argument
// for a log2n outside that range, std::bad_alloc when the tables cannot be allocated.
FftSetup create_fft_setup(int32_t log2n);

// The cached setup for 2^log2n, created under the cache's mutex on the first request of that
// size. The reference stays valid and the setup unchanged until the process exits, so callers
// use it without a lock. Thread-safe. Takes no other lock while holding its own.
const FftSetup& get_fft_setup(int32_t log2n);

// Number of setups created so far in this process (for tests of the one-per-size promise).
int64_t fft_setup_count();

// The smallest k >= 0 with 2^k >= n, for n >= 1.
int32_t ceil_log2(int64_t n);

}  // namespace velmorand::fft
