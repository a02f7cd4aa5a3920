// AVX2 build of the kernel product: one 256-bit register per eight lanes. Compiled with
// -mavx2 -mfma, but -ffp-contract=off keeps every multiply and add separate, so the values
// equal the baseline build's.
#include "engine/frame_product.h"

#include <immintrin.h>

#include <cstdint>

namespace velmorand::detail {

#define VELMORAND_KERNEL_NAME kernel_product_avx2
#define VELMORAND_KERNEL_LANES 8
#define VELMORAND_KERNEL_WIDTH 8
#define VELMORAND_KERNEL_ROWS 1
#include "engine/frame_product_kernel.inc"
#undef VELMORAND_KERNEL_ROWS
#undef VELMORAND_KERNEL_WIDTH
#undef VELMORAND_KERNEL_LANES
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::detail

// Like the body above, the one-frame product uses only locals, builtins and intrinsics: no
// inline function of a library that the linker could hand to the baseline build.
namespace velmorand::detail {

namespace {

// Entry e of a row into acc, whose two low floats are the row's (re, im) sums:
//   (re + x_re v_re) - x_im v_im  and  (im + x_re v_im) + x_im v_re,
// the eight-lane product's operations on lane 0 in its order, addsub giving the minus to the
// real part and the plus to the imaginary one.
[[gnu::always_inline]] inline __m128 lane0_entry(const KernelProductArgs& args, __m128 acc, int32_t e) {
  const int64_t at = int64_t{args.columns[e]} * product_lanes;
  const __m128 x_re = _mm_broadcast_ss(args.spec_re + at);
  const __m128 x_im = _mm_broadcast_ss(args.spec_im + at);
  double pair;
  __builtin_memcpy(&pair, args.values + 2 * int64_t{e}, sizeof pair);
  const __m128 v = _mm_castpd_ps(_mm_set_sd(pair));                 // v_re, v_im
  const __m128 v_swapped = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 2, 0, 1));  // v_im, v_re
  return _mm_addsub_ps(_mm_add_ps(acc, _mm_mul_ps(x_re, v)), _mm_mul_ps(x_im, v_swapped));
}

}  // namespace

// One frame's product holds a row's real and imaginary sums in one vector, so an entry costs
// two multiplies and two adds instead of the eight-lane build's four and four, and sums four
// rows side by side, each in its own order, so that the rows' dependent adds overlap: a stream
// fed short blocks transforms one frame per call in its slowest octave.
void kernel_product_lane0_avx2(const KernelProductArgs& args) {
  constexpr int32_t rows = 4;
  int32_t r = 0;
  for (; r + rows <= args.n_rows; r += rows) {
    __m128 acc[rows];
    int32_t e[rows], end[rows];
    int32_t common = INT32_MAX;
    for (int k = 0; k < rows; ++k) {
      acc[k] = _mm_setzero_ps();
      e[k] = args.row_offsets[r + k];
      end[k] = args.row_offsets[r + k + 1];
      if (end[k] - e[k] < common) common = end[k] - e[k];
    }
    for (int32_t j = 0; j < common; ++j) {
      for (int k = 0; k < rows; ++k) acc[k] = lane0_entry(args, acc[k], e[k] + j);
    }
    for (int k = 0; k < rows; ++k) {
      for (int32_t i = e[k] + common; i < end[k]; ++i) acc[k] = lane0_entry(args, acc[k], i);
      alignas(16) float sums[4];
      _mm_store_ps(sums, acc[k]);
      args.out_re[(r + k) * args.row_stride] = sums[0];
      args.out_im[(r + k) * args.row_stride] = sums[1];
    }
  }
  for (; r < args.n_rows; ++r) {
    __m128 acc = _mm_setzero_ps();
    for (int32_t i = args.row_offsets[r]; i < args.row_offsets[r + 1]; ++i) acc = lane0_entry(args, acc, i);
    alignas(16) float sums[4];
    _mm_store_ps(sums, acc);
    args.out_re[r * args.row_stride] = sums[0];
    args.out_im[r * args.row_stride] = sums[1];
  }
}

}  // namespace velmorand::detail
