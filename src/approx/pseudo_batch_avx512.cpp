// AVX-512 build of the pseudo transform's batch arithmetic: the AVX2 loop with thirty-two registers.
#include "approx/pseudo_batch.h"

namespace velmorand::approx::detail {

#define VELMORAND_KERNEL_NAME pseudo_batch_avx512
#define VELMORAND_KERNEL_LANES 8
#define VELMORAND_KERNEL_WIDTH 8
#include "approx/pseudo_batch_kernel.inc"
#undef VELMORAND_KERNEL_WIDTH
#undef VELMORAND_KERNEL_LANES
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::approx::detail
