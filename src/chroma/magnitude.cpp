#include "chroma/magnitude.h"

#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace velmorand {

namespace {

// Four elements at a time with the correctly rounded root, not a reciprocal-root estimate
// refined by Newton: the estimate instructions differ between processor vendors, and results
// must match on every machine. The root is exact, so the tail's std::sqrt gives the same bits.
// (common/simd.h is not used here: its eight-wide type warns about the ABI in a file built for
// the SSE2 baseline, and four lanes are all this loop needs.)
inline void magnitude4(const float* re, const float* im, float* out) {
#if defined(__SSE2__)
  const __m128 r = _mm_loadu_ps(re);
  const __m128 m = _mm_loadu_ps(im);
  _mm_storeu_ps(out, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(m, m))));
#elif defined(__ARM_NEON) && defined(__aarch64__)
  const float32x4_t r = vld1q_f32(re);
  const float32x4_t m = vld1q_f32(im);
  vst1q_f32(out, vsqrtq_f32(vaddq_f32(vmulq_f32(r, r), vmulq_f32(m, m))));
#else
  // -fno-math-errno lets the compiler turn this into a vector root where the target has one.
  float s[4];
  for (int l = 0; l < 4; ++l) s[l] = re[l] * re[l] + im[l] * im[l];
  for (int l = 0; l < 4; ++l) out[l] = std::sqrt(s[l]);
#endif
}

}  // namespace

void complex_magnitude(const float* re, const float* im, float* out, int64_t n) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) magnitude4(re + i, im + i, out + i);
  for (; i < n; ++i) out[i] = std::sqrt(re[i] * re[i] + im[i] * im[i]);
}

FloatMatrix compute_cqt_magnitude(const float* samples, int64_t n_samples,
                                  const CqtParams& params) {
  CqtResult cqt = compute_cqt(samples, n_samples, params);
  FloatMatrix magnitude;
  magnitude.rows = cqt.n_bins;
  magnitude.cols = cqt.n_frames;
  // The modulus overwrites the real plane, which then becomes the matrix: no second allocation
  // and no zero-fill of a buffer that is overwritten anyway.
  complex_magnitude(cqt.real.data(), cqt.imag.data(), cqt.real.data(),
                    static_cast<int64_t>(cqt.real.size()));
  magnitude.data = std::move(cqt.real);
  return magnitude;
}

}  // namespace velmorand
