// AVX2 build of the kernel product: one 256-bit register per eight lanes. Compiled with
// -mavx2 -mfma, but -ffp-contract=off keeps every multiply and add separate, so the values
// equal the baseline build's.
#include "engine/frame_product.h"

namespace velmorand::detail {

#define VELMORAND_PRODUCT_NAME kernel_product_avx2
#define VELMORAND_PRODUCT_LANES 8
#define VELMORAND_PRODUCT_WIDTH 8
#define VELMORAND_PRODUCT_ROWS 1
#include "engine/frame_product_kernel.inc"
#undef VELMORAND_PRODUCT_ROWS
#undef VELMORAND_PRODUCT_WIDTH
#undef VELMORAND_PRODUCT_LANES
#undef VELMORAND_PRODUCT_NAME

}  // namespace velmorand::detail
