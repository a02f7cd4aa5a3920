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
namespace portable_build {
#include "fft/fft_kernels.inc"
}  // namespace portable_build

void real_batch_portable(const FftTables& t, const float* const frames[n_lanes], float* spec_re,
                         float* spec_im, float* work) {
  portable_build::real_batch(t, frames, spec_re, spec_im, work, 0, t.n / 2 + 1);
}

void real_batch_kept_portable(const FftTables& t, const float* const frames[n_lanes], float* spec_re,
                              float* spec_im, float* work, int64_t begin, int64_t end) {
  portable_build::real_batch(t, frames, spec_re, spec_im, work, begin, end);
}

void complex_forward_portable(const FftTables& t, int32_t log2m, float* re, float* im,
                              float* scratch) {
  portable_build::complex_forward(t, log2m, re, im, scratch);
}

void real_post_doubled_portable(const FftTables& t, float* re, float* im) {
  portable_build::real_post_doubled(t, re, im);
}

}  // namespace velmorand::fft::detail
