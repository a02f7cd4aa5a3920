// Baseline build of the pseudo transform's batch arithmetic (SSE2 on x86-64, NEON on aarch64).
#include "approx/pseudo_batch.h"

namespace velmorand::approx::detail {

#define VELMORAND_KERNEL_NAME pseudo_batch_portable
#define VELMORAND_KERNEL_LANES 8
#define VELMORAND_KERNEL_WIDTH 4
#include "approx/pseudo_batch_kernel.inc"
#undef VELMORAND_KERNEL_WIDTH
#undef VELMORAND_KERNEL_LANES
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::approx::detail
