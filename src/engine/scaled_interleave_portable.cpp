// Baseline build of the interleaving copy: four-float vectors, SSE2 on x86-64 and NEON on aarch64.
#include "engine/scaled_interleave.h"

namespace velmorand::detail {

#define VELMORAND_KERNEL_NAME scale_interleaved_portable
#define VELMORAND_KERNEL_WIDTH 4
#include "engine/scaled_interleave_kernel.inc"
#undef VELMORAND_KERNEL_WIDTH
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::detail
