// Sixteen-lane build of the real batch FFT for AVX-512: one 512-bit register per lane element,
// sixteen frames per call, so each pass does the butterflies of twice as many frames per
// instruction as the eight-lane builds. Each lane runs exactly the operations of an
// eight-lane build's lane, in the same order (-ffp-contract=off keeps every multiply and add
// separate), so a frame's spectrum has the same bits in either batch. Only linked into x86-64
// builds; the single complex transform stays on the eight-lane builds.
#include "fft/fft_kernels.h"

#include <immintrin.h>  // data movement only, for the transposes (see load_halves)

namespace velmorand::fft::detail {

namespace avx512_wide_build {
#define VELMORAND_FFT_LANES 16
#include "fft/fft_kernels.inc"
#undef VELMORAND_FFT_LANES
static_assert(n_lanes == wide_lanes);
}  // namespace avx512_wide_build

void real_batch_wide_avx512(const FftTables& t, const float* const frames[wide_lanes], float* spec_re,
                            float* spec_im, float* work) {
  avx512_wide_build::real_batch(t, frames, spec_re, spec_im, work, 0, t.n / 2 + 1);
}

void real_batch_kept_wide_avx512(const FftTables& t, const float* const frames[wide_lanes],
                                 float* spec_re, float* spec_im, float* work, int64_t begin,
                                 int64_t end) {
  avx512_wide_build::real_batch(t, frames, spec_re, spec_im, work, begin, end);
}

}  // namespace velmorand::fft::detail
