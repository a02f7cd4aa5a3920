// Entry points of the forward FFTs: argument handling, scratch, the scalar path for tiny
// sizes, and the choice between the baseline, AVX2 and AVX-512 kernels (fft_kernels.inc).
#include "fft/fft_ops.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/kernel_tiers.h"
#include "fft/fft_kernels.h"

namespace velmorand::fft {

namespace detail {

FftTables tables_of(const FftSetup& s) {
  FftTables t;
  t.log2n = s.log2n;
  t.n = s.n;
  t.stage = s.stage_twiddles.data();
  t.n_stage_max = s.n_stage_max;
  t.stage8 = s.stage8_twiddles.data();
  t.cross_full = s.cross_full.empty() ? nullptr : s.cross_full.data();
  t.cross_half = s.cross_half.empty() ? nullptr : s.cross_half.data();
  t.post_re = s.post_re.empty() ? nullptr : s.post_re.data();
  t.post_im = s.post_im.empty() ? nullptr : s.post_im.data();
  t.frame_block = s.frame_block.empty() ? nullptr : s.frame_block.data();
  t.root_hi = s.root_hi.empty() ? nullptr : s.root_hi.data();
  t.root_lo = s.root_lo.empty() ? nullptr : s.root_lo.data();
  t.root_lo_bits = s.root_lo_bits;
  return t;
}

}  // namespace detail

namespace {

using detail::FftTables;
using detail::tables_of;

// The eight-lane kernels' builds. The sixteen-lane real batch has only an AVX-512 build and a
// fallback of another shape (two eight-lane batches), so it is chosen by
// fft_real_batch_wide_native() instead.
constexpr KernelTiers<void (*)(const FftTables&, int32_t, float*, float*, float*)> complex_forward_tiers{
    detail::complex_forward_portable, VELMORAND_AVX2_BUILD(detail::complex_forward_avx2),
    VELMORAND_AVX512_BUILD(detail::complex_forward_avx512)};
constexpr KernelTiers<void (*)(const FftTables&, float*, float*)> real_post_doubled_tiers{
    detail::real_post_doubled_portable, VELMORAND_AVX2_BUILD(detail::real_post_doubled_avx2),
    VELMORAND_AVX512_BUILD(detail::real_post_doubled_avx512)};
constexpr KernelTiers<void (*)(const FftTables&, const float* const*, float*, float*, float*, int64_t, int64_t)>
    real_batch_kept_tiers{detail::real_batch_kept_portable, VELMORAND_AVX2_BUILD(detail::real_batch_kept_avx2),
                          VELMORAND_AVX512_BUILD(detail::real_batch_kept_avx512)};
constexpr KernelTiers<void (*)(const FftTables&, const float*, float*, float*, int64_t, float*, int64_t, int64_t)>
    real_frame_tiers{detail::real_frame_portable, VELMORAND_AVX2_BUILD(detail::real_frame_avx2),
                     VELMORAND_AVX512_BUILD(detail::real_frame_avx512)};

// Below this the eight-lane kernels have too few points to fill their vectors.
constexpr int32_t log2_min_kernel_complex = 6;

// Plain radix-2 FFT of 2^log2m <= 32 points, in place, with the twiddles W_n^(j n/m) of the
// setup's small table. The same code serves both SIMD paths.
void small_complex_fft(const FftSetup& s, float* re, float* im, int32_t log2m) {
  const int64_t m = int64_t{1} << log2m;
  for (int64_t i = 1, j = 0; i < m; ++i) {
    int64_t bit = m >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int64_t len = 2; len <= m; len <<= 1) {
    const int64_t stride = int64_t{s.n} / len;
    for (int64_t i = 0; i < m; i += len) {
      for (int64_t k = 0; k < len / 2; ++k) {
        const float wr = s.small_twiddle_re[k * stride], wi = s.small_twiddle_im[k * stride];
        const int64_t a = i + k, b = i + k + len / 2;
        const float tr = re[b] * wr - im[b] * wi;
        const float ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] = re[a] + tr;
        im[a] = im[a] + ti;
      }
    }
  }
}

// Complex FFT of 2^log2m points (log2m = log2n or log2n - 1), in place. The kernels work out
// of place, so they need a second copy of the data: on the stack for small sizes, else
// allocated for the call.
void complex_fft(const FftSetup& s, float* re, float* im, int32_t log2m) {
  if (log2m < log2_min_kernel_complex) {
    small_complex_fft(s, re, im, log2m);
    return;
  }
  const FftTables t = tables_of(s);
  const std::size_t n_scratch = std::size_t{2} << log2m;
  constexpr std::size_t n_stack = 2048;
  alignas(64) float on_stack[n_stack];
  AlignedBuffer on_heap;
  float* scratch = on_stack;
  if (n_scratch > n_stack) {
    on_heap.resize(n_scratch);
    scratch = on_heap.data();
  }
  complex_forward_tiers.pick()(t, log2m, re, im, scratch);
}

}  // namespace

void pack_real_to_split(const float* x, SplitComplex split, int32_t n_half) {
  for (int32_t j = 0; j < n_half; ++j) {
    split.re[j] = x[2 * j];
    split.im[j] = x[2 * j + 1];
  }
}

void fft_complex_forward(const FftSetup& setup, SplitComplex split) {
  complex_fft(setup, split.re, split.im, setup.log2n);
}

void fft_real_forward(const FftSetup& setup, SplitComplex split) {
  if (setup.n < 2) {
    throw std::invalid_argument("fft_real_forward needs n >= 2, got n = " + std::to_string(setup.n));
  }
  complex_fft(setup, split.re, split.im, setup.log2n - 1);
  const FftTables t = tables_of(setup);
  real_post_doubled_tiers.pick()(t, split.re, split.im);
}

std::size_t fft_real_batch_work_size(const FftSetup& setup) {
  return static_cast<std::size_t>(detail::real_batch_work_floats(setup.n));
}

namespace {

// bins within 0 .. n/2, as the kernels take them.
void kept_bins(const FftSetup& setup, BinRange bins, int64_t& begin, int64_t& end) {
  begin = std::max<int64_t>(0, bins.begin);
  end = std::min<int64_t>(setup.n / 2 + 1, bins.end);
}

}  // namespace

void fft_real_batch(const FftSetup& setup, const float* const frames[frame_batch], float* spec_re,
                    float* spec_im, float* work, BinRange bins) {
  static_assert(frame_batch == detail::n_lanes);
  if (setup.n == 1) {  // one bin, X[0] = x[0]
    for (int b = 0; b < frame_batch; ++b) {
      std::memcpy(&spec_re[b], frames[b], sizeof(float));  // frames may be misaligned
      spec_im[b] = 0.0f;
    }
    return;
  }
  const FftTables t = tables_of(setup);
  int64_t begin = 0, end = 0;
  kept_bins(setup, bins, begin, end);
  real_batch_kept_tiers.pick()(t, frames, spec_re, spec_im, work, begin, end);
}

std::size_t fft_real_frame_work_size(const FftSetup& setup) {
  return static_cast<std::size_t>(detail::real_frame_work_floats(setup.n));
}

void fft_real_frame(const FftSetup& setup, const float* frame, float* spec_re, float* spec_im, int64_t stride,
                    float* work, BinRange bins) {
  if (setup.n == 1) {
    std::memcpy(spec_re, frame, sizeof(float));
    spec_im[0] = 0.0f;
    return;
  }
  int64_t begin = 0, end = 0;
  kept_bins(setup, bins, begin, end);
  real_frame_tiers.pick()(tables_of(setup), frame, spec_re, spec_im, stride, work, begin, end);
}

bool fft_real_batch_wide_native() {
#if defined(VELMORAND_HAVE_AVX512_PATH)
  return active_simd_path() == SimdPath::avx512;
#else
  return false;
#endif
}

namespace {

// Floats of one wide batch's spectrum, real or imaginary parts.
std::size_t wide_spec_floats(const FftSetup& setup) {
  return (static_cast<std::size_t>(setup.n / 2) + 1) * frame_batch_wide;
}

// Without the sixteen-lane kernels: two eight-frame batches whose spectra go to `scratch`
// (24 n + 544 floats: two half spectra and the eight-frame work), then interleaved into the
// sixteen lanes of spec_re and spec_im, which must not overlap scratch.
void wide_as_two_batches(const FftSetup& setup, const float* const frames[frame_batch_wide],
                         float* spec_re, float* spec_im, float* scratch, BinRange bins) {
  const std::size_t n_spec = static_cast<std::size_t>(setup.n / 2) + 1;
  const std::size_t n_half = n_spec * frame_batch;
  float* half_re = scratch;
  float* half_im = scratch + n_half;
  float* half_work = scratch + 2 * n_half;
  for (int group = 0; group < 2; ++group) {
    fft_real_batch(setup, frames + frame_batch * group, half_re, half_im, half_work, bins);
    for (std::size_t m = 0; m < n_spec; ++m) {
      std::memcpy(spec_re + m * frame_batch_wide + frame_batch * group, half_re + m * frame_batch,
                  frame_batch * sizeof(float));
      std::memcpy(spec_im + m * frame_batch_wide + frame_batch * group, half_im + m * frame_batch,
                  frame_batch * sizeof(float));
    }
  }
}

}  // namespace

std::size_t fft_real_batch_wide_work_size(const FftSetup& setup) {
  // The kernels' own area, or the fallback's spectrum in the work followed by its scratch.
  const std::size_t kernels = static_cast<std::size_t>(detail::real_batch_work_floats(setup.n, detail::wide_lanes));
  const std::size_t fallback = 2 * wide_spec_floats(setup) + wide_spec_floats(setup) +
                               static_cast<std::size_t>(detail::real_batch_work_floats(setup.n));
  return std::max(kernels, fallback);
}

void fft_real_batch_wide(const FftSetup& setup, const float* const frames[frame_batch_wide],
                         float* spec_re, float* spec_im, float* work, BinRange bins) {
  static_assert(frame_batch_wide == detail::wide_lanes && frame_batch_wide == 2 * frame_batch);
#if defined(VELMORAND_HAVE_AVX512_PATH)
  if (setup.n > 1 && active_simd_path() == SimdPath::avx512) {
    int64_t begin = 0, end = 0;
    kept_bins(setup, bins, begin, end);
    detail::real_batch_kept_wide_avx512(detail::tables_of(setup), frames, spec_re, spec_im, work, begin, end);
    return;
  }
#endif
  wide_as_two_batches(setup, frames, spec_re, spec_im, work, bins);
}

SplitComplex fft_real_batch_wide_into_work(const FftSetup& setup,
                                           const float* const frames[frame_batch_wide], float* work,
                                           BinRange bins) {
  const std::size_t n_spec = wide_spec_floats(setup);
  const SplitComplex spec{work, work + n_spec};
#if defined(VELMORAND_HAVE_AVX512_PATH)
  // The kernels' first buffer starts at work and is not read after the last pass, which writes
  // the second; only the post-pass then runs, reading the second and writing the spectrum,
  // whose 32 (n/2 + 1) floats fit in the first buffer and its gap (32 (n/2) + 544).
  if (setup.n > 1 && active_simd_path() == SimdPath::avx512) {
    static_assert(2 * detail::wide_lanes <= detail::real_batch_work_gap(detail::wide_lanes));
    int64_t begin = 0, end = 0;
    kept_bins(setup, bins, begin, end);
    detail::real_batch_kept_wide_avx512(detail::tables_of(setup), frames, spec.re, spec.im, work, begin, end);
    return spec;
  }
#endif
  wide_as_two_batches(setup, frames, spec.re, spec.im, work + 2 * n_spec, bins);
  return spec;
}

}  // namespace velmorand::fft
