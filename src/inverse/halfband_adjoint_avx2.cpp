// AVX2 build of the decimator adjoint's sums: compiled with -mavx2 -mfma, but -ffp-contract=off
// keeps every multiply and add separate, so the values equal the baseline build's.
#include "inverse/halfband_adjoint_kernel.h"

namespace velmorand::inverse::detail {

#define VELMORAND_KERNEL_NAME adjoint_pairs_avx2
#include "inverse/halfband_adjoint_kernel.inc"
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::inverse::detail
