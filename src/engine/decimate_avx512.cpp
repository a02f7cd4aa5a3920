// AVX-512 build of the decimation sums: one 512-bit register per sixteen outputs, four of them
// per step, so that the four independent sums still cover the adder's latency while each
// instruction does twice the AVX2 build's work. -ffp-contract=off keeps every multiply and
// add separate, so the values equal the baseline build's.
#include "engine/decimate_kernel.h"

namespace velmorand::detail {

#define VELMORAND_KERNEL_NAME decimate_outputs_avx512
#define VELMORAND_KERNEL_WIDTH 16
#define VELMORAND_KERNEL_STEP 64
#include "engine/decimate_kernel.inc"
#undef VELMORAND_KERNEL_STEP
#undef VELMORAND_KERNEL_WIDTH
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::detail
