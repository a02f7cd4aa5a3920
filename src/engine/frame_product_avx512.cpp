// AVX-512 build of the kernel product: eight lanes (one per frame of the FFT batch) in 256-bit
// registers, with AVX-512VL's wider register file. -ffp-contract=off keeps every multiply and
// add separate, so the values equal the baseline build's.
#include "engine/frame_product.h"

namespace velmorand::detail {

#define VELMORAND_PRODUCT_NAME kernel_product_avx512
#include "engine/frame_product_kernel.inc"
#undef VELMORAND_PRODUCT_NAME

}  // namespace velmorand::detail
