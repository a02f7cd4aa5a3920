// AVX-512 build of the kernel product over the wide batch's sixteen lanes: one 512-bit
// register per sixteen frames, so each stored kernel entry costs the two loads, four
// multiplies and four adds of the AVX2 build for twice the frames. -ffp-contract=off keeps
// every multiply and add separate, so each lane's value equals the baseline build's.
#include "engine/frame_product.h"

namespace velmorand::detail {

#define VELMORAND_KERNEL_NAME kernel_product_wide_avx512
#define VELMORAND_KERNEL_LANES 16
#define VELMORAND_KERNEL_WIDTH 16
#define VELMORAND_KERNEL_ROWS 2
#include "engine/frame_product_kernel.inc"
#undef VELMORAND_KERNEL_ROWS
#undef VELMORAND_KERNEL_WIDTH
#undef VELMORAND_KERNEL_LANES
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::detail
