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

// The radices of a lane FFT of 2^log2m points, first pass first. Radix 8 wherever the bits
// allow, since it costs less per bit than radix 4, and radix 8 for the last pass, the one
// without twiddles, so that it does the most work: 2^10 = 8 4 4 8, 2^11 = 8 8 4 8. Radix 4
// fills in (2^4 = 4 4), radix 2 only for 2^1. Here rather than beside the passes because the
// setup lays out the twiddles of the one-frame transform by it (frame_block_passes).
struct PassPlan {
  int n_pass;
  int radix[16];
};

static constexpr PassPlan plan_passes(int32_t log2m) {
  PassPlan plan{0, {}};
  if (log2m == 1 || log2m == 2 || log2m == 4) {
    for (int32_t bits = log2m; bits > 0; bits -= 2) plan.radix[plan.n_pass++] = bits == 1 ? 2 : 4;
    return plan;
  }
  int32_t rest = log2m - 3;  // before the radix-8 last pass
  int n_radix4 = rest % 3 == 0 ? 0 : (rest % 3 == 2 ? 1 : 2);
  for (int32_t bits = rest - 2 * n_radix4; bits > 0; bits -= 3) plan.radix[plan.n_pass++] = 8;
  for (; n_radix4 > 0; --n_radix4) plan.radix[plan.n_pass++] = 4;
  if (log2m >= 3) plan.radix[plan.n_pass++] = 8;
  return plan;
}

// The transform of one frame (real_frame_*) runs the batch's lane FFT of 2^log2m points
// with its vectors over the butterflies of the one frame instead of over frames. Its first
// passes, while there are fewer than n_lanes sub-transforms and at least n_lanes butterflies in
// each, take twiddle vectors W_c^(p r) over eight consecutive butterflies p: this many of them
// (none below 2^5, two for 2^7 = 4 4 8, else one).
static constexpr int frame_block_passes(int32_t log2m) {
  const PassPlan plan = plan_passes(log2m);
  int64_t c = int64_t{1} << log2m, s = 1;
  int i = 0;
  for (; i < plan.n_pass && s < n_lanes && c / plan.radix[i] >= n_lanes; ++i) {
    s *= plan.radix[i];
    c /= plan.radix[i];
  }
  return i;
}

// Floats of the twiddle vectors of those passes: for each pass in turn (sub-transform size c,
// radix R), for each eight butterflies p0 .. p0 + 7 (p0 a multiple of eight below c / R), for
// r = 1 .. R - 1, the real parts of W_c^(p r) for the eight p, then the imaginary parts.
static constexpr int64_t frame_block_floats(int32_t log2m) {
  const PassPlan plan = plan_passes(log2m);
  int64_t c = int64_t{1} << log2m, floats = 0;
  for (int i = 0; i < frame_block_passes(log2m); ++i) {
    floats += 2 * (plan.radix[i] - 1) * (c / plan.radix[i]);
    c /= plan.radix[i];
  }
  return floats;
}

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
  // The stage twiddles of the one-frame transform's first passes in its vector layout
  // (frame_block_floats); null where it reads them from stage / stage8 or makes them.
  const float* frame_block;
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
// Real FFT of one frame of n >= 2 samples, with the operations of one lane of real_batch on the
// same values in the same order, so with its bits: bin k at spec_re[k stride], spec_im[k stride],
// for bins begin .. end - 1 and bins 0 and n/2 (the others either left as they were or written
// with the bits real_batch gives them). work holds real_frame_work_floats(n) floats.
static constexpr int64_t real_frame_work_floats(int64_t n) { return 2 * n; }
void real_frame_portable(const FftTables& t, const float* frame, float* spec_re, float* spec_im, int64_t stride,
                         float* work, int64_t begin, int64_t end);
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
void real_frame_avx2(const FftTables& t, const float* frame, float* spec_re, float* spec_im, int64_t stride,
                     float* work, int64_t begin, int64_t end);
void complex_forward_avx2(const FftTables& t, int32_t log2m, float* re, float* im, float* scratch);
void real_post_doubled_avx2(const FftTables& t, float* re, float* im);
#endif
#if defined(VELMORAND_HAVE_AVX512_PATH)
void real_batch_avx512(const FftTables& t, const float* const frames[n_lanes], float* spec_re,
                       float* spec_im, float* work);
void real_batch_kept_avx512(const FftTables& t, const float* const frames[n_lanes], float* spec_re,
                            float* spec_im, float* work, int64_t begin, int64_t end);
void real_frame_avx512(const FftTables& t, const float* frame, float* spec_re, float* spec_im, int64_t stride,
                       float* work, int64_t begin, int64_t end);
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
