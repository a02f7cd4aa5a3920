// AVX-512 build of the decimator adjoint's sums: the AVX2 loops compiled for AVX-512 (sixteen
// samples per instruction where the compiler takes 512-bit vectors). -ffp-contract=off keeps
// every multiply and add separate, so the values equal the baseline build's.
#include "inverse/halfband_adjoint_kernel.h"

namespace velmorand::inverse::detail {

#define VELMORAND_KERNEL_NAME adjoint_pairs_avx512
#include "inverse/halfband_adjoint_kernel.inc"
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::inverse::detail
