// The modulus of the constant-Q transform.
#pragma once

#include <cstdint>

#include "chroma/float_matrix.h"
#include "engine/cqt.h"

namespace velmorand {

// compute_cqt followed by sqrt(re^2 + im^2) of every coefficient (squares and sum in single
// precision, no hypot, correctly rounded root), rows = n_bins, cols = n_frames, bin-major as
// the CqtResult. Throws what compute_cqt throws. Safe to call from any number of threads.
FloatMatrix compute_cqt_magnitude(const float* samples, int64_t n_samples,
                                  const CqtParams& params);

// out[i] = sqrt(re[i] * re[i] + im[i] * im[i]) for i < n, four elements at a time. Every element
// equals the scalar std::sqrt of the single-precision sum, bit for bit, whatever the SIMD width
// and the position of the element. out may be re or im itself (the update is in place element
// by element) but must not overlap them otherwise.
void complex_magnitude(const float* re, const float* im, float* out, int64_t n);

}  // namespace velmorand
