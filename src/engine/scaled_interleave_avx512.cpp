// AVX-512 build of the interleaving copy: sixteen floats of each plane per step.
#include "engine/scaled_interleave.h"

namespace velmorand::detail {

#define VELMORAND_KERNEL_NAME scale_interleaved_avx512
#define VELMORAND_KERNEL_WIDTH 16
#include "engine/scaled_interleave_kernel.inc"
#undef VELMORAND_KERNEL_WIDTH
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::detail
