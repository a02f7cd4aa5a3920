#include "engine/finite_copy.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/cpu_dispatch.h"
#include "support/scoped_settings.h"

namespace velmorand {

using test_support::ForcedSimdPath;
namespace {

// On every path this build and processor run, for lengths around the vector widths and every
// misalignment of both ends: each awkward value at each position gives the verdict of
// std::isfinite over the block, and the copy (when asked for) holds the very bits, NaN
// payloads and signs included.
TEST(FiniteCopy, EveryPathGivesTheVerdictAndTheBits) {
  const float awkward[] = {
      std::numeric_limits<float>::quiet_NaN(), std::bit_cast<float>(0xffc00001u), std::bit_cast<float>(0x7f800001u),  // NaNs
      INFINITY, -INFINITY,
      std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
      std::numeric_limits<float>::denorm_min(), -0.0f, std::bit_cast<float>(0x7f7fffffu),
  };
  for (const SimdPath path : {SimdPath::portable, SimdPath::avx2, SimdPath::avx512}) {
    if (!simd_path_available(path)) continue;
    ForcedSimdPath forced(path);
    for (const int64_t n : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 5000}) {
      // Every position in short blocks; in the long one both ends and a few places between.
      std::vector<int64_t> positions = {-1};  // -1: no awkward value
      if (n <= 100) {
        for (int64_t at = 0; at < n; ++at) positions.push_back(at);
      } else {
        positions.insert(positions.end(), {0, 1, 1023, 1024, 2047, 2048, 3071, 3072, n - 2, n - 1});
      }
      for (int64_t shift = 0; shift < 4; ++shift) {
        for (const int64_t at : positions) {
          for (const float value : awkward) {
            if (at < 0 && value != awkward[0]) continue;
            std::vector<float> source(static_cast<std::size_t>(n + 4), 0.25f);
            std::vector<float> copy(static_cast<std::size_t>(n + 4), 7.0f);
            float* from = source.data() + shift;
            float* to = copy.data() + (3 - shift);
            for (int64_t i = 0; i < n; ++i) from[i] = static_cast<float>(i) - 40.0f;
            if (at >= 0) from[at] = value;
            bool want = true;
            for (int64_t i = 0; i < n; ++i) want = want && std::isfinite(from[i]);
            const std::string what = std::string(simd_path_name(path)) + ", n " + std::to_string(n) +
                                     ", shift " + std::to_string(shift) + ", at " + std::to_string(at);
            ASSERT_EQ(copy_if_finite(from, nullptr, n), want) << what;
            ASSERT_EQ(copy_if_finite(from, to, n), want) << what;
            ASSERT_EQ(0, std::memcmp(from, to, static_cast<std::size_t>(n) * sizeof(float))) << what;
            ASSERT_EQ(to[n], 7.0f) << what << ": wrote past the end";
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmorand
