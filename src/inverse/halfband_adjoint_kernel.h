// The sums of the decimator's adjoint over a range of sample pairs, compiled three times on
// x86-64 (baseline, AVX2 and AVX-512) from one source, halfband_adjoint_kernel.inc. All builds
// perform the same IEEE operations in the same order on every sample (fused multiply-adds are
// off), so they give identical bits; the wider ones only run more samples per instruction.
#pragma once

#include <cstdint>

namespace velmorand::inverse::detail {

// Plain data only, so the builds share no inline code.
struct AdjointDecimateArgs {
  const float* u;          // ceil(n_inputs / 2) values, read only
  int64_t n_inputs;
  float centre;            // the decimator's tap of x[2j]
  const float* odd_taps;   // its 32 taps of x[2j + 2k - 31]
  float* y;                // n_inputs samples; pairs first .. last - 1 are written
  int64_t first;           // 0 <= first
  int64_t last;
};

// y[2q] = g (centre u[q]) and y[2q + 1] = g (sum over k = 0 .. 31 of odd_taps[k] u[q + 16 - k],
// added in that order from 0), g = 1.41421354f, u zero outside, for first <= q < last and the
// indices below n_inputs. Allocates nothing, never throws.
void adjoint_pairs_portable(const AdjointDecimateArgs& args);
#if defined(VELMORAND_HAVE_AVX2_PATH)
void adjoint_pairs_avx2(const AdjointDecimateArgs& args);
#endif
#if defined(VELMORAND_HAVE_AVX512_PATH)
void adjoint_pairs_avx512(const AdjointDecimateArgs& args);
#endif

}  // namespace velmorand::inverse::detail
