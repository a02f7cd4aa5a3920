// The interleaving copy's dispatch: the widest build this processor runs.
#include "engine/scaled_interleave.h"

#include "common/kernel_tiers.h"

namespace velmorand {

namespace {

constexpr KernelTiers<void (*)(const float*, const float*, float, float*, int64_t)> interleave_tiers{
    detail::scale_interleaved_portable, VELMORAND_AVX2_BUILD(detail::scale_interleaved_avx2),
    VELMORAND_AVX512_BUILD(detail::scale_interleaved_avx512)};

}  // namespace

void scale_interleaved(const float* re, const float* im, float scale, float* out, int64_t n) {
  interleave_tiers.pick()(re, im, scale, out, n);
}

}  // namespace velmorand
