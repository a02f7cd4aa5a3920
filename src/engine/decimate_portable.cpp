// Baseline build of the decimation sums: GCC/Clang vectors, two SSE registers per eight lanes
// on x86-64, plain lanes elsewhere.
#include "engine/decimate_kernel.h"

namespace velmorand::detail {

#define VELMORAND_DECIMATE_NAME decimate_outputs_portable
#define VELMORAND_DECIMATE_LANES 4
#define VELMORAND_DECIMATE_STEP 32
#include "engine/decimate_kernel.inc"
#undef VELMORAND_DECIMATE_STEP
#undef VELMORAND_DECIMATE_LANES
#undef VELMORAND_DECIMATE_NAME

}  // namespace velmorand::detail
