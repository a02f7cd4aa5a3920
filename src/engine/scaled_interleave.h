// scale_interleaved: two planes of coefficients times one factor, written as interleaved
// complex values (re, im, re, im, ...): how the frames of an octave reach a complex output
// array. A loop storing every other float does not vectorise (the compiler gives up on the
// strided stores, which took 12-18 % of a harmonic transform's call), so each SIMD path
// interleaves whole vectors itself.
//
// Contract: out[2 u] = re[u] * scale and out[2 u + 1] = im[u] * scale for u < n, each one
// rounded product, so every path and every position gives the bits of the scalar loop (NaN
// payloads as the processor's multiply gives them). Any alignment; out must not overlap re or
// im; any pointer may be null when n is 0. Allocates nothing, thread-safe, never throws.
#pragma once

#include <cstdint>

namespace velmorand {

void scale_interleaved(const float* re, const float* im, float scale, float* out, int64_t n);

namespace detail {
// The builds for each SIMD path; scale_interleaved picks one.
void scale_interleaved_portable(const float* re, const float* im, float scale, float* out, int64_t n);
void scale_interleaved_avx2(const float* re, const float* im, float scale, float* out, int64_t n);
void scale_interleaved_avx512(const float* re, const float* im, float scale, float* out, int64_t n);
}  // namespace detail

}  // namespace velmorand
