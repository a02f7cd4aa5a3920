// Baseline build of the finite copy (SSE2 on x86-64, the portable path elsewhere).
#include "engine/finite_copy.h"

#include <cstring>

namespace velmorand::detail {

#define VELMORAND_KERNEL_NAME copy_if_finite_portable
#include "engine/finite_copy_kernel.inc"
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::detail
