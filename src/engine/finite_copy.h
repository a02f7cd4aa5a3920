// copy_if_finite: copies a block of samples and says whether every one is finite, in one pass
// over the block (a stream's input check and its copy into the pipeline's first stage).
//
// Contract: reads from[0 .. n - 1] and, unless `to` is null (the check alone), writes the same
// bits to to[0 .. n - 1] (any alignment; the ranges must not overlap; either may be null when n
// is 0). Returns true exactly when no sample is a NaN or an infinity, whatever the SIMD path;
// the copy is written in full either way. Integer operations only: no floating-point exception
// is raised. Allocates nothing, thread-safe, never throws.
#pragma once

#include <cstdint>

namespace velmorand {

bool copy_if_finite(const float* from, float* to, int64_t n);

namespace detail {
// The builds of the kernel for each SIMD path; copy_if_finite picks one.
bool copy_if_finite_portable(const float* from, float* to, int64_t n);
bool copy_if_finite_avx2(const float* from, float* to, int64_t n);
bool copy_if_finite_avx512(const float* from, float* to, int64_t n);
}  // namespace detail

}  // namespace velmorand
