// Internal interface between the FFT entry points (fft_ops.cpp) and the SIMD kernels.
//
// The kernels are written once, in fft_kernels.inc, and compiled once per target: for the
// baseline (fft_kernels_portable.cpp: SSE2 on x86-64, NEON on aarch64) and, on x86-64, for
// AVX2 (fft_kernels_avx2.cpp) and AVX-512 (fft_kernels_avx512.cpp), plus a sixteen-lane real
// batch for AVX-512 (fft_kernels_wide_avx512.cpp). Every build does the same
// IEEE operations in the same order on every lane, and the build never fuses a multiply with
// an add, so they give bit-identical results.
//
// Layout used throughout: "lane data" holds L independent complex sequences side by side;
// element j of lane b is at re[L j + b], im[L j + b]. One element is one L-wide vector.
// L = n_lanes = 8 in every build but the wide real batch's, where L = wide_lanes = 16.
#pragma once

#include <cstdint>

namespace velmorand::fft {
struct FftSetup;
}  // namespace velmorand::fft

namespace velmorand::fft::detail {

inline constexpr int n_lanes = 8;
inline constexpr int wide_lanes = 16;

// Sizes up to which twiddles are stored; past them they are made on the fly from a two-level
// table, so that the tables of a 2^30 setup stay around a megabyte instead of outgrowing the data.
inline constexpr int64_t stage_table_max = int64_t{1} << 15;  // radix-4 sub-transform size
inline constexpr int64_t cross_table_max = int64_t{1} << 16;  // complex transform size
inline constexpr int64_t post_table_max = int64_t{1} << 17;   // real transform size

// Helper functions here are `static` so that each kernel build has a copy of its own; an
// inline function would be one symbol, and the linker could give the AVX2 copy to both.

// Floats of the radix-4 twiddles of sub-transform size c (c = 4, 8, ..): three complex
// twiddles (w, w^2, w^3) per butterfly p < c / 4, six floats in a row. The table of size c
// starts at stage_table_offset(c).
static constexpr int64_t stage_table_offset(int64_t c) { return 6 * (c / 4 - 1); }

// The radix-8 twiddles of sub-transform size c (c = 16, 32, ..): W_c^(p r), r = 1..7, per
// butterfly p < c / 8, fourteen floats in a row, starting at stage8_table_offset(c).
static constexpr int64_t stage8_table_offset(int64_t c) { return 7 * (c - 16) / 4; }

// The real batch's work area: two buffers of n/2 lane elements, 2 L floats each, the second
// starting half a page plus one element after the end of the first. Without the gap a pass's
// stores and the next element's loads have the same address bits below 4 KiB, which the
// processor takes for a possible dependence and stalls on.
static constexpr int64_t real_batch_work_gap(int lanes) { return 512 + 2 * lanes; }
static constexpr int64_t real_batch_work_floats(int64_t n, int lanes = n_lanes) {
  return 2 * (lanes * n) + real_batch_work_gap(lanes);
}

// Floats per block of eight outputs in the final radix-8 step of a complex transform:
// W_N^(b k) for b = 1..7 and eight consecutive k, eight real parts then eight imaginary parts.
inline constexpr int64_t cross_block_floats = 7 * 2 * n_lanes;

// The tables of one FftSetup as plain pointers. No member functions on purpose: the two kernel
// builds must not share any inline code, or the linker could hand the AVX2 copy to both.
// A null table means "compute these twiddles on the fly from root_hi and root_lo".
struct FftTables {
  int32_t log2n;
  int64_t n;
  const float* stage;        // radix-4 twiddles for sub-transform sizes 4 .. n_stage_max
  int64_t n_stage_max;       // 0 when n < 8
  const float* stage8;       // radix-8 twiddles for sub-transform sizes 16 .. n_stage_max
  const float* cross_full;   // final-step twiddles of the complex transform of size n
  const float* cross_half;   // the same for size n / 2 (the real transform's inner FFT)
  const float* post_re;      // W_n^k, k = 0 .. n/4, for the real transform's last pass
  const float* post_im;
  // W_n^j = hi[j >> root_lo_bits] * lo[j & (2^root_lo_bits - 1)], complex doubles stored
  // (re, im); present whenever any of the tables above is absent.
  const double* root_hi;
  const double* root_lo;
  int32_t root_lo_bits;
};

// The tables of `setup` in the form the kernels take (defined in fft_ops.cpp).
FftTables tables_of(const FftSetup& setup);

// Real FFT of eight frames of n >= 2 samples: the plain DFT half spectrum, lane-interleaved
// (see fft_real_batch). work holds real_batch_work_floats(n) floats.
void real_batch_portable(const FftTables& t, const float* const frames[n_lanes], float* spec_re,
                         float* spec_im, float* work);
// The same for bins begin .. end - 1 (0 <= begin, end <= n/2 + 1) and bins 0 and n/2, each with
// the bits real_batch gives it; of the other bins only the mirrors n/2 - k of kept bins k are
// written (the post-pass makes both of a pair at once), the rest left as they were. Every
// real_batch_kept_* build below has this contract on its own lane count.
void real_batch_kept_portable(const FftTables& t, const float* const frames[n_lanes], float* spec_re,
                              float* spec_im, float* work, int64_t begin, int64_t end);
// Complex FFT of N = 2^log2m points (64 <= N, and N = n or n / 2), in place; scratch holds
// 2 N floats.
void complex_forward_portable(const FftTables& t, int32_t log2m, float* re, float* im,
                              float* scratch);
// From the complex FFT Z of the n/2 packed (even, odd) pairs to the doubled real spectrum of
// fft_real_forward, in place.
void real_post_doubled_portable(const FftTables& t, float* re, float* im);

#if defined(VELMORAND_HAVE_AVX2_PATH)
void real_batch_avx2(const FftTables& t, const float* const frames[n_lanes], float* spec_re,
                     float* spec_im, float* work);
void real_batch_kept_avx2(const FftTables& t, const float* const frames[n_lanes], float* spec_re,
                          float* spec_im, float* work, int64_t begin, int64_t end);
void complex_forward_avx2(const FftTables& t, int32_t log2m, float* re, float* im, float* scratch);
void real_post_doubled_avx2(const FftTables& t, float* re, float* im);
#endif
#if defined(VELMORAND_HAVE_AVX512_PATH)
void real_batch_avx512(const FftTables& t, const float* const frames[n_lanes], float* spec_re,
                       float* spec_im, float* work);
void real_batch_kept_avx512(const FftTables& t, const float* const frames[n_lanes], float* spec_re,
                            float* spec_im, float* work, int64_t begin, int64_t end);
void complex_forward_avx512(const FftTables& t, int32_t log2m, float* re, float* im,
                            float* scratch);
void real_post_doubled_avx512(const FftTables& t, float* re, float* im);
// real_batch_avx512 on sixteen frames, lanes 0 .. 15 (the spectrum interleaved over sixteen);
// work holds real_batch_work_floats(n, wide_lanes) floats.
void real_batch_wide_avx512(const FftTables& t, const float* const frames[wide_lanes],
                            float* spec_re, float* spec_im, float* work);
void real_batch_kept_wide_avx512(const FftTables& t, const float* const frames[wide_lanes],
                                 float* spec_re, float* spec_im, float* work, int64_t begin, int64_t end);
#endif

}  // namespace velmorand::fft::detail
