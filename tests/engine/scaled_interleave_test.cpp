#include "engine/scaled_interleave.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/cpu_dispatch.h"
#include "support/scoped_settings.h"

namespace velmorand {

using test_support::ForcedSimdPath;
namespace {

// On every path this build and processor run, for lengths around the vector widths, every
// misalignment of the planes and the output, and factors that round, overflow and go below
// the normal range: each pair lands at its own place with the bits of the scalar product
// (signed zeros, infinities and subnormals included), and nothing past the end is written.
TEST(ScaledInterleave, EveryPathGivesTheScalarProductsInPlace) {
  const float awkward[] = {INFINITY, -INFINITY, std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::denorm_min(), -0.0f, std::bit_cast<float>(0x3f800001u)};
  const float scales[] = {1.0f, 0.0883883476f, -3.0f, 1e30f, 1e-30f};
  for (const SimdPath path : {SimdPath::portable, SimdPath::avx2, SimdPath::avx512}) {
    if (!simd_path_available(path)) continue;
    ForcedSimdPath forced(path);
    for (const int64_t n : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 100, 1000}) {
      for (int64_t shift = 0; shift < 3; ++shift) {
        for (const float scale : scales) {
          std::vector<float> re_store(static_cast<std::size_t>(n + 3)), im_store(static_cast<std::size_t>(n + 3));
          std::vector<float> out_store(static_cast<std::size_t>(2 * n + 6), 7.0f);
          float* re = re_store.data() + shift;
          float* im = im_store.data() + (2 - shift);
          float* out = out_store.data() + 1 + shift;
          for (int64_t u = 0; u < n; ++u) {
            re[u] = 0.37f * static_cast<float>(u) - 11.0f;
            im[u] = static_cast<float>(n - u) / 3.0f;
          }
          for (std::size_t k = 0; k < std::size(awkward); ++k) {
            const int64_t at = static_cast<int64_t>(k * 5);
            if (at < n) re[at] = awkward[k];
            if (n - 1 - at >= 0) im[n - 1 - at] = awkward[k];
          }
          scale_interleaved(re, im, scale, out, n);
          const std::string what = std::string(simd_path_name(path)) + ", n " + std::to_string(n) + ", shift " +
                                   std::to_string(shift) + ", scale " + std::to_string(scale);
          for (int64_t u = 0; u < n; ++u) {
            ASSERT_EQ(std::bit_cast<uint32_t>(out[2 * u]), std::bit_cast<uint32_t>(re[u] * scale)) << what << ", re " << u;
            ASSERT_EQ(std::bit_cast<uint32_t>(out[2 * u + 1]), std::bit_cast<uint32_t>(im[u] * scale)) << what << ", im " << u;
          }
          ASSERT_EQ(out[-1], 7.0f) << what << ": wrote before the start";
          ASSERT_EQ(out[2 * n], 7.0f) << what << ": wrote past the end";
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmorand
