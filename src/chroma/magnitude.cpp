#include "chroma/magnitude.h"

#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

#include "engine/block_pipeline.h"
#include "engine/validate.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace velmorand {

namespace {

// The ordinary case: the single-precision sum of squares is a normal float, or an exact zero
// from two zero parts (silence, which must stay as cheap as any other value), and its correctly
// rounded root is the result. That is what every build has always returned for such values,
// and the golden digests hold it to the bit.
inline bool sum_is_ordinary(float s, float re, float im) {
  return s <= FLT_MAX && (s >= FLT_MIN || (re == 0.0f && im == 0.0f));
}

// Everything else: a sum that overflowed (|z| above about 1.8e19), one that fell below the
// normal range and lost bits (|z| below about 1.1e-19, zero included), or a NaN. In double the
// squares of any float are exact and their sum cannot overflow, so the root rounded to float is
// the modulus to within rounding, inf only where the modulus itself exceeds FLT_MAX, and NaN
// only for a NaN part (an infinite part gives inf, as hypot does).
inline float wide_modulus(float re, float im) {
  const double r = re, m = im;
  if (std::isinf(r) || std::isinf(m)) return HUGE_VALF;
  return static_cast<float>(std::sqrt(r * r + m * m));
}

inline float modulus(float re, float im) {
  const float s = re * re + im * im;
  return sum_is_ordinary(s, re, im) ? std::sqrt(s) : wide_modulus(re, im);
}

// Four elements at a time with the correctly rounded root, not a reciprocal-root estimate
// refined by Newton: the estimate instructions differ between processor vendors, and results
// must match on every machine. The root is exact, so the tail's std::sqrt gives the same bits.
// A group with any sum outside the normal range is redone element by element by modulus().
// (common/simd.h is not used here: its eight-wide type warns about the ABI in a file built for
// the SSE2 baseline, and four lanes are all this loop needs.)
inline void magnitude4(const float* re, const float* im, float* out) {
#if defined(__SSE2__)
  const __m128 r = _mm_loadu_ps(re);
  const __m128 m = _mm_loadu_ps(im);
  const __m128 s = _mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(m, m));
  // sum_is_ordinary on four lanes. Ordered compares: a NaN sum fails them and takes the slow way.
  const __m128 zero = _mm_setzero_ps();
  const __m128 both_zero = _mm_and_ps(_mm_cmpeq_ps(r, zero), _mm_cmpeq_ps(m, zero));
  const __m128 ordinary = _mm_and_ps(_mm_cmple_ps(s, _mm_set1_ps(FLT_MAX)),
                                     _mm_or_ps(_mm_cmpge_ps(s, _mm_set1_ps(FLT_MIN)), both_zero));
  if (_mm_movemask_ps(ordinary) == 0xF) {
    _mm_storeu_ps(out, _mm_sqrt_ps(s));
    return;
  }
#elif defined(__ARM_NEON) && defined(__aarch64__)
  const float32x4_t r = vld1q_f32(re);
  const float32x4_t m = vld1q_f32(im);
  const float32x4_t s = vaddq_f32(vmulq_f32(r, r), vmulq_f32(m, m));
  const uint32x4_t both_zero = vandq_u32(vceqzq_f32(r), vceqzq_f32(m));
  const uint32x4_t ordinary =
      vandq_u32(vcleq_f32(s, vdupq_n_f32(FLT_MAX)), vorrq_u32(vcgeq_f32(s, vdupq_n_f32(FLT_MIN)), both_zero));
  if (vminvq_u32(ordinary) != 0) {
    vst1q_f32(out, vsqrtq_f32(s));
    return;
  }
#else
  // -fno-math-errno lets the compiler turn this into a vector root where the target has one.
  float s[4];
  bool all_ordinary = true;
  for (int l = 0; l < 4; ++l) {
    s[l] = re[l] * re[l] + im[l] * im[l];
    all_ordinary = all_ordinary && sum_is_ordinary(s[l], re[l], im[l]);
  }
  if (all_ordinary) {
    for (int l = 0; l < 4; ++l) out[l] = std::sqrt(s[l]);
    return;
  }
#endif
  // Read all four before writing any: out may be re or im.
  float result[4];
  for (int l = 0; l < 4; ++l) result[l] = modulus(re[l], im[l]);
  for (int l = 0; l < 4; ++l) out[l] = result[l];
}

}  // namespace

void complex_magnitude(const float* re, const float* im, float* out, int64_t n) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) magnitude4(re + i, im + i, out + i);
  for (; i < n; ++i) out[i] = modulus(re[i], im[i]);
}

namespace {

// The modulus is taken element by element, so a row's frames give the same bits in whatever
// pieces the pipeline hands them over.
void write_moduli(void* context, int32_t bin, int64_t frame, int64_t n, const float* re,
                  const float* im) {
  const MagnitudeRows& rows = *static_cast<const MagnitudeRows*>(context);
  complex_magnitude(re, im, rows.out + static_cast<int64_t>(bin) * rows.n_frames + frame, n);
}

}  // namespace

FrameSink magnitude_sink(const MagnitudeRows& rows) {
  FrameSink sink;
  sink.write = write_moduli;
  sink.context = const_cast<MagnitudeRows*>(&rows);
  return sink;
}

namespace {

void write_complex_and_moduli(void* context, int32_t bin, int64_t frame, int64_t n, const float* re,
                              const float* im) {
  const ComplexAndMagnitudeRows& rows = *static_cast<const ComplexAndMagnitudeRows*>(context);
  const int64_t at = static_cast<int64_t>(bin) * rows.n_frames + frame;
  float* to = rows.complex + 2 * at;
  for (int64_t i = 0; i < n; ++i) {
    to[2 * i] = re[i];
    to[2 * i + 1] = im[i];
  }
  complex_magnitude(re, im, rows.magnitude + at, n);
}

}  // namespace

FrameSink complex_and_magnitude_sink(const ComplexAndMagnitudeRows& rows) {
  FrameSink sink;
  sink.write = write_complex_and_moduli;
  sink.context = const_cast<ComplexAndMagnitudeRows*>(&rows);
  return sink;
}

void compute_cqt_complex_and_magnitude_batch_into(const float* samples, int64_t n_signals,
                                                  const CqtPlan& plan, float* complex,
                                                  float* magnitude) {
  if (n_signals <= 0) return;
  const int64_t per_signal = static_cast<int64_t>(plan.params.n_bins) * plan.n_frames;
  std::vector<ComplexAndMagnitudeRows> rows(static_cast<std::size_t>(n_signals));
  std::vector<FrameSink> sinks(static_cast<std::size_t>(n_signals));
  for (std::size_t s = 0; s < rows.size(); ++s) {
    const int64_t offset = static_cast<int64_t>(s) * per_signal;
    rows[s] = ComplexAndMagnitudeRows{complex + 2 * offset, magnitude + offset, plan.n_frames};
    sinks[s] = complex_and_magnitude_sink(rows[s]);
  }
  compute_cqt_batch_into(samples, n_signals, plan, sinks.data());
}

void compute_cqt_magnitude_into(const float* samples, const CqtPlan& plan, float* out) {
  const MagnitudeRows rows{out, plan.n_frames};
  compute_cqt_into(samples, plan, magnitude_sink(rows));
}

void compute_cqt_magnitude_batch_into(const float* samples, int64_t n_signals, const CqtPlan& plan,
                                      float* out) {
  if (n_signals <= 0) return;
  const int64_t per_signal = static_cast<int64_t>(plan.params.n_bins) * plan.n_frames;
  std::vector<MagnitudeRows> rows(static_cast<std::size_t>(n_signals));
  std::vector<FrameSink> sinks(static_cast<std::size_t>(n_signals));
  for (std::size_t s = 0; s < rows.size(); ++s) {
    rows[s] = MagnitudeRows{out + static_cast<int64_t>(s) * per_signal, plan.n_frames};
    sinks[s] = magnitude_sink(rows[s]);
  }
  compute_cqt_batch_into(samples, n_signals, plan, sinks.data());
}

void compute_cqt_magnitude_into(const float* samples, int64_t n_samples, const CqtParams& params,
                                float* out) {
  compute_cqt_magnitude_into(samples, plan_cqt_request(params, n_samples), out);
}

FloatMatrix compute_cqt_magnitude(const float* samples, const CqtPlan& plan) {
  const int64_t n_frames = plan.n_frames;
  FloatMatrix magnitude;
  magnitude.rows = plan.params.n_bins;
  magnitude.cols = static_cast<int32_t>(n_frames);
  // Every element is written by the sink; the fill only gives the vector its size.
  magnitude.data.resize(static_cast<std::size_t>(magnitude.rows) * static_cast<std::size_t>(n_frames));
  compute_cqt_magnitude_into(samples, plan, magnitude.data.data());
  return magnitude;
}

FloatMatrix compute_cqt_magnitude(const float* samples, int64_t n_samples,
                                  const CqtParams& params) {
  return compute_cqt_magnitude(samples, plan_cqt_request(params, n_samples));
}

}  // namespace velmorand
