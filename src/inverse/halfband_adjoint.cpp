#include "inverse/halfband_adjoint.h"

#include <algorithm>
#include <cstring>

#include "engine/decimate.h"

namespace velmorand::inverse {

namespace {

constexpr int n_odd_taps = 32;
// The decimator's gain as the float its kernels multiply by.
constexpr float gain = 1.41421354f;
// Odd outputs per block: the block and its 31-value halo stay in L1 while the 32 taps run.
constexpr int64_t block = 1024;

}  // namespace

void decimate_by_two_adjoint(const float* u, int64_t n_inputs, float* y) {
  decimate_by_two_adjoint_range(u, n_inputs, y, 0, (n_inputs + 1) / 2);
}

void decimate_by_two_adjoint_range(const float* u, int64_t n_inputs, float* y, int64_t first, int64_t last) {
  if (n_inputs <= 0) return;
  const HalfbandFilter& f = halfband_filter();
  const int64_t n_u = (n_inputs + 1) / 2;
  const int64_t n_odd = n_inputs / 2;  // odd inputs 2q + 1 < n_inputs
  first = std::max<int64_t>(first, 0);

  // Even inputs meet only the centre tap of their own output.
  const float centre = f.centre;
  for (int64_t q = first; q < std::min(last, n_u); ++q) y[2 * q] = gain * (centre * u[q]);

  // Odd input 2q + 1 was read by output j with odd tap k where 2j + 2k - 31 = 2q + 1, that is
  // j = q + 16 - k: y[2q + 1] = gain * sum_k odd_taps[k] u[q + 16 - k], u zero outside.
  alignas(64) float padded[block + n_odd_taps];
  alignas(64) float sums[block];
  const int64_t odd_last = std::min(last, n_odd);
  for (int64_t q0 = first; q0 < odd_last; q0 += block) {
    const int64_t n_block = std::min(block, odd_last - q0);
    // padded[i] = u[q0 - 15 + i], for the indices q + 16 - k of this block's q.
    const int64_t start = q0 - 15;
    const int64_t n_padded = n_block + n_odd_taps - 1;
    for (int64_t i = 0; i < n_padded; ++i) {
      const int64_t at = start + i;
      padded[i] = (at >= 0 && at < n_u) ? u[at] : 0.0f;
    }
    std::memset(sums, 0, sizeof sums);
    // Tap-major, so the inner loop runs over consecutive outputs and vectorises; each output's
    // sum still adds its taps in the order k = 0 .. 31.
    for (int k = 0; k < n_odd_taps; ++k) {
      const float tap = f.odd_taps[k];
      const float* src = padded + (31 - k);
      for (int64_t i = 0; i < n_block; ++i) sums[i] = sums[i] + tap * src[i];
    }
    for (int64_t i = 0; i < n_block; ++i) y[2 * (q0 + i) + 1] = gain * sums[i];
  }
}

}  // namespace velmorand::inverse
