// Baseline build of the pseudo transform's batch arithmetic (SSE2 on x86-64, NEON on aarch64).
#include "approx/pseudo_batch.h"

namespace velmorand::approx::detail {

#define VELMORAND_PSEUDO_NAME pseudo_batch_portable
#define VELMORAND_PSEUDO_WIDTH 4
#include "approx/pseudo_batch_kernel.inc"
#undef VELMORAND_PSEUDO_WIDTH
#undef VELMORAND_PSEUDO_NAME

}  // namespace velmorand::approx::detail
