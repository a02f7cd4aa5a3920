// Sixteen-lane build of the real batch FFT for AVX-512: one 512-bit register per lane element,
// sixteen frames per call, so each pass does the butterflies of twice as many frames per
// instruction as the eight-lane builds. Each lane runs exactly the operations of an
// eight-lane build's lane, in the same order (-ffp-contract=off keeps every multiply and add
// separate), so a frame's spectrum has the same bits in either batch. Only linked into x86-64
// builds; the single complex transform stays on the eight-lane builds.
#include "fft/fft_kernels.h"

#include <immintrin.h>  // data movement only, for the transposes (see load_halves)

namespace velmorand::fft::detail {

#define VELMORAND_KERNEL_TIER wide_avx512
#define VELMORAND_KERNEL_LANES 16
#include "fft/fft_kernels_tier.inc"
#undef VELMORAND_KERNEL_LANES
#undef VELMORAND_KERNEL_TIER

}  // namespace velmorand::fft::detail
