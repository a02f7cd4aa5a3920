// The sparse kernel product of the frame transform, applied to a batch of frame spectra at
// once, one frame per vector lane: eight frames in the baseline and AVX2 builds, sixteen (the
// FFT's wide batch) in the AVX-512 build. All are compiled from one source,
// frame_product_kernel.inc, and give bit-identical results, lane by lane equal to the scalar
// sum.
#pragma once

#include <cstdint>

namespace velmorand::detail {

inline constexpr int product_lanes = 8;
inline constexpr int product_lanes_wide = 16;

// Plain data only: no member functions, so the builds share no inline code.
struct KernelProductArgs {
  const int32_t* row_offsets;  // n_rows + 1 offsets
  const int32_t* columns;      // spectrum bin of each stored entry
  const float* values;         // stored entries, interleaved (re, im)
  int32_t n_rows;
  const float* spec_re;        // lane-interleaved half spectra: bin m of lane b at m * L + b
  const float* spec_im;
  float* out_re;               // row r, lane b goes to out[r * row_stride + b]
  float* out_im;
  int64_t row_stride;
  int32_t n_valid_lanes;       // 1 .. L: lanes past this are computed but not stored
};

// For each row r, over its entries e in increasing order with c = columns[e], v = values[e]:
//   a_re = (a_re + Xre[c] * v_re) - Xim[c] * v_im;  a_im = (a_im + Xre[c] * v_im) + Xim[c] * v_re
// starting from 0, each product rounded before it is added. A row without entries gives 0.
// L = product_lanes for these two:
void kernel_product_portable(const KernelProductArgs& args);
#if defined(VELMORAND_HAVE_AVX2_PATH)
void kernel_product_avx2(const KernelProductArgs& args);
#endif
#if defined(VELMORAND_HAVE_AVX2_PATH)
// Lane 0 alone, as n_valid_lanes = 1 (L = product_lanes): the same operations in the same
// order, so the same bits as the eight-lane builds' lane 0.
void kernel_product_lane0_avx2(const KernelProductArgs& args);
#endif
// L = product_lanes_wide; needs the AVX-512 path.
#if defined(VELMORAND_HAVE_AVX512_PATH)
void kernel_product_wide_avx512(const KernelProductArgs& args);
#endif


}  // namespace velmorand::detail
