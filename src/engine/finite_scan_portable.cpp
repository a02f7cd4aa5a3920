// Baseline build of the finiteness test (SSE2 on x86-64, NEON on aarch64).
#include "engine/finite_scan_kernel.h"

namespace velmorand::detail {

#define VELMORAND_FINITE_NAME samples_finite_portable
#define VELMORAND_FINITE_LANES 8
#include "engine/finite_scan_kernel.inc"
#undef VELMORAND_FINITE_LANES
#undef VELMORAND_FINITE_NAME

}  // namespace velmorand::detail
