// AVX2 build of the FFT kernels: one 256-bit register per eight lanes. Compiled with
// -mavx2 -mfma, but -ffp-contract=off keeps every multiply and add separate, so the values
// equal the baseline build's bit for bit. Only linked into x86-64 builds.
#include "fft/fft_kernels.h"

#include <immintrin.h>  // data movement only, for the transposes (see load_halves)

namespace velmorand::fft::detail {

#define VELMORAND_KERNEL_TIER avx2
#define VELMORAND_KERNEL_LANES 8
#include "fft/fft_kernels_tier.inc"
#undef VELMORAND_KERNEL_LANES
#undef VELMORAND_KERNEL_TIER

}  // namespace velmorand::fft::detail
