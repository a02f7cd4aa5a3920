// AVX2 build of the adjoint's row spread: the batch's eight lanes in one 256-bit register.
// Compiled with -mavx2 -mfma, but -ffp-contract=off keeps every multiply and add separate, so
// the values equal the baseline build's.
#include "inverse/row_spread_kernel.h"

namespace velmorand::inverse::detail {

#define VELMORAND_KERNEL_NAME spread_rows_avx2
#define VELMORAND_KERNEL_WIDTH 8
#include "inverse/row_spread_kernel.inc"
#undef VELMORAND_KERNEL_WIDTH
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::inverse::detail
