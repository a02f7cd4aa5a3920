// Eight-lane AVX-512 build of the FFT kernels: the single complex transform, the real
// post-pass and the eight-frame real batch, on 256-bit vectors; what AVX-512VL adds is sixteen
// more of them, which the radix-8 passes use to keep all their live values in registers
// instead of spilling. (The sixteen-frame batch on 512-bit vectors is
// fft_kernels_wide_avx512.cpp.) -ffp-contract=off keeps every multiply and add
// separate, so the values equal the baseline build's bit for bit. Only linked into x86-64 builds.
#include "fft/fft_kernels.h"

#include <immintrin.h>  // data movement only, for the transposes (see load_halves)

namespace velmorand::fft::detail {

namespace avx512_build {
#include "fft/fft_kernels.inc"
}  // namespace avx512_build

void real_batch_avx512(const FftTables& t, const float* const frames[n_lanes], float* spec_re,
                       float* spec_im, float* work) {
  avx512_build::real_batch(t, frames, spec_re, spec_im, work, 0, t.n / 2 + 1);
}

void real_batch_kept_avx512(const FftTables& t, const float* const frames[n_lanes], float* spec_re,
                            float* spec_im, float* work, int64_t begin, int64_t end) {
  avx512_build::real_batch(t, frames, spec_re, spec_im, work, begin, end);
}

void complex_forward_avx512(const FftTables& t, int32_t log2m, float* re, float* im,
                            float* scratch) {
  avx512_build::complex_forward(t, log2m, re, im, scratch);
}

void real_post_doubled_avx512(const FftTables& t, float* re, float* im) {
  avx512_build::real_post_doubled(t, re, im);
}

}  // namespace velmorand::fft::detail
