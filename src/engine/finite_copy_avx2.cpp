// AVX2 build of the finite copy: eight samples per step instead of four (on a block in cache
// the loop is bound by its instructions, not by memory).
#include "engine/finite_copy.h"

#include <cstring>

namespace velmorand::detail {

#define VELMORAND_KERNEL_NAME copy_if_finite_avx2
#include "engine/finite_copy_kernel.inc"
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::detail
