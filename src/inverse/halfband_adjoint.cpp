#include "inverse/halfband_adjoint.h"

#include "common/kernel_tiers.h"
#include "engine/decimate.h"
#include "inverse/halfband_adjoint_kernel.h"

namespace velmorand::inverse {

namespace {

// The AVX-512 build ran the sums at 0.50-0.51 ns per input against the AVX2 build's
// 0.68-0.71 (4096 to 2^20 inputs, one thread).
constexpr KernelTiers<void (*)(const detail::AdjointDecimateArgs&)> adjoint_tiers{
    detail::adjoint_pairs_portable, VELMORAND_AVX2_BUILD(detail::adjoint_pairs_avx2),
    VELMORAND_AVX512_BUILD(detail::adjoint_pairs_avx512)};

}  // namespace

void decimate_by_two_adjoint(const float* u, int64_t n_inputs, float* y) {
  decimate_by_two_adjoint_range(u, n_inputs, y, 0, (n_inputs + 1) / 2);
}

void decimate_by_two_adjoint_range(const float* u, int64_t n_inputs, float* y, int64_t first, int64_t last) {
  const HalfbandFilter& f = halfband_filter();
  const detail::AdjointDecimateArgs args{u, n_inputs, f.centre, f.odd_taps, y, first, last};
  adjoint_tiers.pick()(args);
}

}  // namespace velmorand::inverse
