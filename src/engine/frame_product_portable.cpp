// Baseline build of the kernel product: the eight lanes as two four-float vectors, SSE2
// registers on x86-64 and NEON registers on aarch64.
#include "engine/frame_product.h"

namespace velmorand::detail {

#define VELMORAND_KERNEL_NAME kernel_product_portable
#define VELMORAND_KERNEL_LANES 8
#define VELMORAND_KERNEL_WIDTH 4
#define VELMORAND_KERNEL_ROWS 2
#include "engine/frame_product_kernel.inc"
#undef VELMORAND_KERNEL_ROWS
#undef VELMORAND_KERNEL_WIDTH
#undef VELMORAND_KERNEL_LANES
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::detail
