// The finite copy's dispatch: the widest build this processor runs.
#include "engine/finite_copy.h"

#include "common/cpu_dispatch.h"

namespace velmorand {

bool copy_if_finite(const float* from, float* to, int64_t n) {
#if defined(VELMORAND_HAVE_AVX512_PATH)
  if (active_simd_path() == SimdPath::avx512) return detail::copy_if_finite_avx512(from, to, n);
#endif
#if defined(VELMORAND_HAVE_AVX2_PATH)
  if (active_simd_path() != SimdPath::portable) return detail::copy_if_finite_avx2(from, to, n);
#endif
  return detail::copy_if_finite_portable(from, to, n);
}

}  // namespace velmorand
