// Eight-lane AVX-512 build of the FFT kernels: the single complex transform, the real
// post-pass and the eight-frame real batch, on 256-bit vectors; what AVX-512VL adds is sixteen
// more of them, which the radix-8 passes use to keep all their live values in registers
// instead of spilling. (The sixteen-frame batch on 512-bit vectors is
// fft_kernels_wide_avx512.cpp.) -ffp-contract=off keeps every multiply and add
// separate, so the values equal the baseline build's bit for bit. Only linked into x86-64 builds.
#include "fft/fft_kernels.h"

#include <immintrin.h>  // data movement only, for the transposes (see load_halves)

namespace velmorand::fft::detail {

#define VELMORAND_KERNEL_TIER avx512
#define VELMORAND_KERNEL_LANES 8
#include "fft/fft_kernels_tier.inc"
#undef VELMORAND_KERNEL_LANES
#undef VELMORAND_KERNEL_TIER

}  // namespace velmorand::fft::detail
