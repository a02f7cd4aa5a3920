// Baseline build of the decimator adjoint's sums (SSE2 on x86-64).
#include "inverse/halfband_adjoint_kernel.h"

namespace velmorand::inverse::detail {

#define VELMORAND_KERNEL_NAME adjoint_pairs_portable
#include "inverse/halfband_adjoint_kernel.inc"
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::inverse::detail
