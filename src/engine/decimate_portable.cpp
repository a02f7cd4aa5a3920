// Baseline build of the decimation sums: GCC/Clang vectors, two SSE registers per eight lanes
// on x86-64, plain lanes elsewhere.
#include "engine/decimate_kernel.h"

namespace velmorand::detail {

#define VELMORAND_KERNEL_NAME decimate_outputs_portable
#define VELMORAND_KERNEL_WIDTH 4
#define VELMORAND_KERNEL_STEP 32
#include "engine/decimate_kernel.inc"
#undef VELMORAND_KERNEL_STEP
#undef VELMORAND_KERNEL_WIDTH
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::detail
