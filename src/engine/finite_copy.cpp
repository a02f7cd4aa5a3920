// The finite copy's dispatch: the widest build this processor runs.
#include "engine/finite_copy.h"

#include "common/kernel_tiers.h"

namespace velmorand {

namespace {

constexpr KernelTiers<bool (*)(const float*, float*, int64_t)> copy_tiers{
    detail::copy_if_finite_portable, VELMORAND_AVX2_BUILD(detail::copy_if_finite_avx2),
    VELMORAND_AVX512_BUILD(detail::copy_if_finite_avx512)};

}  // namespace

bool copy_if_finite(const float* from, float* to, int64_t n) { return copy_tiers.pick()(from, to, n); }

}  // namespace velmorand
