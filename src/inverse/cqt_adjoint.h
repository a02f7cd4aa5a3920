// The adjoint A* of the forward constant-Q transform A = compute_cqt, as a real-linear map from
// split-complex coefficients back to a real signal: for every signal x of n_samples samples
// and coefficients c of n_bins x n_frames,
//   sum_i x[i] (A* c)[i] = sum_{k,t} Re(conj(c[k,t]) (A x)[k,t])
// to within single-precision rounding. It runs the forward pipeline backwards: from the
// lowest octave up, each octave's coefficients go through the conjugated kernel rows and the
// half-spectrum synthesis, are overlap-added at the frame positions, and the sum is carried to
// the next octave's rate by the adjoint of the decimator; the early decimations are undone
// the same way last.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/cqt.h"

namespace velmorand::inverse {

// Split-complex coefficients, bin-major as in CqtResult: bin k at frame t is element
// k * n_frames + t of re and im (read only, not owned).
struct CoefficientView {
  const float* re = nullptr;
  const float* im = nullptr;
  int32_t n_bins = 0;
  int32_t n_frames = 0;
};

// A* c for the forward transform of n_samples samples with params, restricted to the
// transform's first c.n_frames columns (columns the forward would give beyond them are taken
// as zero). bin_weights, when not null, holds n_bins factors that multiply each bin's
// coefficients first (the weighted adjoint A* W). Returns n_samples floats.
// Needs c.n_bins == params.n_bins and 0 <= c.n_frames <= the forward's frame count for
// n_samples; throws std::invalid_argument naming the mismatch otherwise, and what
// validate_cqt_request throws for the request. Uses the kernel cache (thread-safe), so any
// number of threads may call it at once; the result does not depend on the thread count.
// Throws std::bad_alloc.
std::vector<float> compute_cqt_adjoint(const CoefficientView& c, const CqtParams& params,
                                       int64_t n_samples, const float* bin_weights = nullptr);

}  // namespace velmorand::inverse
