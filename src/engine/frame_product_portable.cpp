// Baseline build of the kernel product: GCC/Clang vectors, two SSE registers per eight lanes
// on x86-64, plain lanes elsewhere.
#include "engine/frame_product.h"

namespace velmorand::detail {

#define VELMORAND_PRODUCT_NAME kernel_product_portable
#include "engine/frame_product_kernel.inc"
#undef VELMORAND_PRODUCT_NAME

}  // namespace velmorand::detail
