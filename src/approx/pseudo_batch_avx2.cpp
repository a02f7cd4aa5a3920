// AVX2 build of the pseudo transform's batch arithmetic: the eight lanes in one register.
#include "approx/pseudo_batch.h"

namespace velmorand::approx::detail {

#define VELMORAND_KERNEL_NAME pseudo_batch_avx2
#define VELMORAND_KERNEL_LANES 8
#define VELMORAND_KERNEL_WIDTH 8
#include "approx/pseudo_batch_kernel.inc"
#undef VELMORAND_KERNEL_WIDTH
#undef VELMORAND_KERNEL_LANES
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::approx::detail
