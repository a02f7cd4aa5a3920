// AVX2 build of the pseudo transform's batch arithmetic: the eight lanes in one register.
#include "approx/pseudo_batch.h"

namespace velmorand::approx::detail {

#define VELMORAND_PSEUDO_NAME pseudo_batch_avx2
#define VELMORAND_PSEUDO_WIDTH 8
#include "approx/pseudo_batch_kernel.inc"
#undef VELMORAND_PSEUDO_WIDTH
#undef VELMORAND_PSEUDO_NAME

}  // namespace velmorand::approx::detail
