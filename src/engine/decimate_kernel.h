// The 33-tap sums of the decimate-by-two resampler over a range of outputs. Compiled three
// times on x86-64 (baseline, AVX2, AVX-512) from one source, decimate_kernel.inc; all give
// bit-identical results, output by output equal to the scalar sum.
#pragma once

#include <cstdint>

namespace velmorand::detail {

// Plain data only: no member functions, so the two builds share no inline code.
struct DecimateArgs {
  const void* signal;      // x: n_samples floats at any byte address, read only
  int64_t n_samples;
  float centre;            // tap of x[2j]
  const float* odd_taps;   // 32 taps; odd_taps[k] is the tap of x[2j + 2k - 31]
  float* out;              // output j goes to out[j]
  int64_t first;           // outputs first .. last - 1, with 0 <= first <= last <= ceil(n_samples / 2)
  int64_t last;
};

// For each output j of the range, with x[i] = 0 outside 0 .. n_samples - 1:
//   acc = centre * x[2j];  acc = acc + odd_taps[k] * x[2j + 2k - 31] for k = 0 .. 31;
//   out[j] = 1.41421354f * acc
// each product rounded before it is added. Writes out[first .. last - 1] and nothing else, so
// disjoint ranges may run at once. Allocates nothing and never throws.
void decimate_outputs_portable(const DecimateArgs& args);
#if defined(VELMORAND_HAVE_AVX2_PATH)
void decimate_outputs_avx2(const DecimateArgs& args);
#endif
#if defined(VELMORAND_HAVE_AVX512_PATH)
void decimate_outputs_avx512(const DecimateArgs& args);
#endif

}  // namespace velmorand::detail
