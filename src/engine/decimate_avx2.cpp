// AVX2 build of the decimation sums: one 256-bit register per eight outputs. Compiled with
// -mavx2 -mfma, but -ffp-contract=off keeps every multiply and add separate, so the values
// equal the baseline build's.
#include "engine/decimate_kernel.h"

namespace velmorand::detail {

#define VELMORAND_DECIMATE_NAME decimate_outputs_avx2
#define VELMORAND_DECIMATE_LANES 8
#define VELMORAND_DECIMATE_STEP 32
#include "engine/decimate_kernel.inc"
#undef VELMORAND_DECIMATE_STEP
#undef VELMORAND_DECIMATE_LANES
#undef VELMORAND_DECIMATE_NAME

}  // namespace velmorand::detail
