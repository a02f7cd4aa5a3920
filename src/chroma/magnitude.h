// The modulus of the constant-Q transform.
#pragma once

#include <cstdint>

#include "chroma/float_matrix.h"
#include "engine/cqt.h"

namespace velmorand {

// compute_cqt followed by sqrt(re^2 + im^2) of every coefficient (squares and sum in single
// precision, no hypot), rows = n_bins, cols = n_frames. Throws what compute_cqt throws and
// std::bad_alloc.
FloatMatrix compute_cqt_magnitude(const float* samples, int64_t n_samples, const CqtParams& params);

// The element-wise modulus of n split-complex values into out (out may not alias re or im).
void complex_magnitude(const float* re, const float* im, float* out, int64_t n);

}  // namespace velmorand
