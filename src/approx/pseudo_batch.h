// The per-batch arithmetic of the pseudo transform, applied to a batch of frame spectra at once
// (one frame per lane; eight, or sixteen in the AVX-512 wide build): the Hann-windowed
// magnitude of every spectrum bin a filter reads, then each bin's sum of filter magnitudes
// times those. Compiled per SIMD path from one source, pseudo_batch_kernel.inc (baseline, AVX2,
// AVX-512 on eight and on sixteen lanes); all give the same bits, lane by lane equal to the
// scalar arithmetic below. In the baseline build an eight-float vector held across the
// row loop went through the stack at every entry, which made the sums latency-bound.
#pragma once

#include <cstdint>

namespace velmorand::approx::detail {

inline constexpr int pseudo_lanes = 8;
inline constexpr int pseudo_lanes_wide = 16;

// Plain data only: no member functions, so the builds share no inline code.
struct PseudoBatchArgs {
  const float* spec_re;      // lane-interleaved half spectra, bin m of lane b at m * L + b
  const float* spec_im;
  int32_t n_half;            // n_fft / 2 + 1 bins, at least 3
  const int32_t* used;       // the bins some filter reads, n_used of them
  int32_t n_used;
  float* magnitude;          // lane-interleaved like the spectra; only the used bins are written
  const int32_t* row_offsets;  // n_rows + 1 offsets into columns and values
  const int32_t* columns;
  const float* values;       // filter magnitudes
  int32_t n_rows;
  float* out;                // row r, lane b goes to out[r * row_stride + b]
  int64_t row_stride;
  int32_t n_valid_lanes;     // 1 .. L: lanes past this are computed but not stored
};

// For each used bin m, with below = m - 1 (1 at m = 0) and above = m + 1 (n_half - 2 at the
// last bin), and the signs s_b, s_a = -1 where the mirror X[-1] = conj X[1] or
// X[n/2 + 1] = conj X[n/2 - 1] is read, else 1:
//   hr = 0.5 re[m] - 0.25 (re[below] + re[above]);  hm = 0.5 im[m] - 0.25 (s_b im[below] + s_a im[above]);
//   magnitude[m] = sqrt(hr hr + hm hm)
// then for each row r, over its entries e in order: sum = sum + values[e] * magnitude[columns[e]]
// from 0, each product rounded before it is added.
// L = pseudo_lanes for these three:
void pseudo_batch_portable(const PseudoBatchArgs& args);
#if defined(VELMORAND_HAVE_AVX2_PATH)
void pseudo_batch_avx2(const PseudoBatchArgs& args);
#endif
#if defined(VELMORAND_HAVE_AVX512_PATH)
void pseudo_batch_avx512(const PseudoBatchArgs& args);
// L = pseudo_lanes_wide: the FFT's sixteen-frame batch.
void pseudo_batch_wide_avx512(const PseudoBatchArgs& args);
#endif

}  // namespace velmorand::approx::detail
