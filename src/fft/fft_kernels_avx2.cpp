// AVX2 build of the FFT kernels: one 256-bit register per eight lanes. Compiled with
// -mavx2 -mfma, but -ffp-contract=off keeps every multiply and add separate, so the values
// equal the baseline build's bit for bit. Only linked into x86-64 builds.
#include "fft/fft_kernels.h"

#include <immintrin.h>  // data movement only, for the transposes (see load_halves)

namespace velmorand::fft::detail {

namespace avx2_build {
#include "fft/fft_kernels.inc"
}  // namespace avx2_build

void real_batch_avx2(const FftTables& t, const float* const frames[n_lanes], float* spec_re,
                     float* spec_im, float* work) {
  avx2_build::real_batch(t, frames, spec_re, spec_im, work, 0, t.n / 2 + 1);
}

void real_batch_kept_avx2(const FftTables& t, const float* const frames[n_lanes], float* spec_re,
                          float* spec_im, float* work, int64_t begin, int64_t end) {
  avx2_build::real_batch(t, frames, spec_re, spec_im, work, begin, end);
}

void complex_forward_avx2(const FftTables& t, int32_t log2m, float* re, float* im,
                          float* scratch) {
  avx2_build::complex_forward(t, log2m, re, im, scratch);
}

void real_post_doubled_avx2(const FftTables& t, float* re, float* im) {
  avx2_build::real_post_doubled(t, re, im);
}

}  // namespace velmorand::fft::detail
