// AVX2 build of the finiteness test: eight samples per instruction instead of four.
#include "engine/finite_scan_kernel.h"

namespace velmorand::detail {

#define VELMORAND_FINITE_NAME samples_finite_avx2
#define VELMORAND_FINITE_LANES 8
#include "engine/finite_scan_kernel.inc"
#undef VELMORAND_FINITE_LANES
#undef VELMORAND_FINITE_NAME

}  // namespace velmorand::detail
