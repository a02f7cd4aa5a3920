// The transpose of the frame transform's sparse kernel product for a batch of eight frames,
// one per vector lane: each kernel row's coefficients spread back over the spectrum bins its
// entries hold. Compiled twice on x86-64 (baseline and AVX2) from one source,
// row_spread_kernel.inc; both perform the same IEEE operations in the same order on every lane
// (fused multiply-adds are off), so they give identical bits.
#pragma once

#include <cstdint>

namespace velmorand::inverse::detail {

inline constexpr int spread_lanes = 8;

// Plain data only, so the two builds share no inline code.
struct RowSpreadArgs {
  const int32_t* row_offsets;  // n_rows + 1 offsets
  const int32_t* columns;      // spectrum bin of each stored entry
  const float* values;         // stored entries, interleaved (re, im)
  int32_t n_rows;
  const float* a;              // row r's eight lanes of Re c at a[r * 8 + l]
  const float* b;              // and of Im c
  float* z_re;                 // lane-interleaved half spectra: bin m of lane l at m * 8 + l
  float* z_im;
};

// For each row r with any lane of a or b not zero, over its entries e in increasing order with
// m = columns[e], v = values[e], on every lane: z_re[m] += v_re a + v_im b and
// z_im[m] += v_re b - v_im a (conj(v) (a + i b)), each product rounded before it is added, the
// two products summed before the sum is added to z. Allocates nothing, never throws.
void spread_rows_portable(const RowSpreadArgs& args);
#if defined(VELMORAND_HAVE_AVX2_PATH)
void spread_rows_avx2(const RowSpreadArgs& args);
#endif

}  // namespace velmorand::inverse::detail
