// AVX2 build of the kernel product: one 256-bit register per eight lanes. Compiled with
// -mavx2 -mfma, but -ffp-contract=off keeps every multiply and add separate, so the values
// equal the baseline build's.
#include "engine/frame_product.h"

namespace velmorand::detail {

#define VELMORAND_KERNEL_NAME kernel_product_avx2
#define VELMORAND_KERNEL_LANES 8
#define VELMORAND_KERNEL_WIDTH 8
#define VELMORAND_KERNEL_ROWS 1
#include "engine/frame_product_kernel.inc"
#undef VELMORAND_KERNEL_ROWS
#undef VELMORAND_KERNEL_WIDTH
#undef VELMORAND_KERNEL_LANES
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::detail
