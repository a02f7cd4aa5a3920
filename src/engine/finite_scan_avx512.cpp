// AVX-512 build of the finiteness test: sixteen samples per instruction.
#include "engine/finite_scan_kernel.h"

namespace velmorand::detail {

#define VELMORAND_FINITE_NAME samples_finite_avx512
#define VELMORAND_FINITE_LANES 16
#include "engine/finite_scan_kernel.inc"
#undef VELMORAND_FINITE_LANES
#undef VELMORAND_FINITE_NAME

}  // namespace velmorand::detail
