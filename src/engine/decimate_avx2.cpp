// AVX2 build of the decimation sums: one 256-bit register per eight outputs. Compiled with
// -mavx2 -mfma, but -ffp-contract=off keeps every multiply and add separate, so the values
// equal the baseline build's.
#include "engine/decimate_kernel.h"

namespace velmorand::detail {

#define VELMORAND_KERNEL_NAME decimate_outputs_avx2
#define VELMORAND_KERNEL_WIDTH 8
#define VELMORAND_KERNEL_STEP 32
#include "engine/decimate_kernel.inc"
#undef VELMORAND_KERNEL_STEP
#undef VELMORAND_KERNEL_WIDTH
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::detail
