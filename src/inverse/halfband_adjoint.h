// The decimator's adjoint (engine/decimate.h): zero-stuffing to twice the rate and the same 65-point
// half-band filter, with the same sqrt(2) gain. Where the decimator makes output j from
// sqrt(2) (centre x[2j] + sum_k odd_taps[k] x[2j + 2k - 31]), this spreads u[j] back over the
// same inputs with the same coefficients, so that sum_i x[i] y[i] = sum_j (D x)[j] u[j] for
// every x of n_inputs samples, to within single-precision rounding.
#pragma once

#include <cstdint>

namespace velmorand::inverse {

// Writes the n_inputs samples y = D* u for the ceil(n_inputs / 2) values u. The sums run in a
// fixed order, so the result does not depend on the thread or the call. u and y must not
// overlap. n_inputs >= 0. Does not allocate and does not throw.
void decimate_by_two_adjoint(const float* u, int64_t n_inputs, float* y);

// The same for the pairs y[2q], y[2q + 1] with first <= q < last only (those below n_inputs):
// each sample is the same sum whatever the range, so disjoint ranges may run at once on any
// threads and give decimate_by_two_adjoint's bits.
void decimate_by_two_adjoint_range(const float* u, int64_t n_inputs, float* y, int64_t first, int64_t last);

}  // namespace velmorand::inverse
