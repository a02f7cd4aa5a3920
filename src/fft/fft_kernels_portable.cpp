// Baseline build of the FFT kernels: the eight-lane vectors of fft_kernels.inc become two SSE2
// registers on x86-64 and two NEON registers on aarch64. Every processor can run this path.
#include "fft/fft_kernels.h"

namespace velmorand::fft::detail {

// The kernels' helpers pass 32-byte vectors by value; GCC warns that without AVX such
// arguments use a different calling convention. They have internal linkage and are inlined,
// so no call crosses a compiled boundary and the warning does not apply. (GCC reports it when
// it emits code, after the end of the file, so it is switched off for the whole file.)
#if defined(__clang__)
#if __has_warning("-Wpsabi")
#pragma clang diagnostic ignored "-Wpsabi"
#endif
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
#define VELMORAND_KERNEL_TIER portable
#define VELMORAND_KERNEL_LANES 8
#include "fft/fft_kernels_tier.inc"
#undef VELMORAND_KERNEL_LANES
#undef VELMORAND_KERNEL_TIER

}  // namespace velmorand::fft::detail
