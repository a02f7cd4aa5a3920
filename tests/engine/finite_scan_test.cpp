#include "engine/finite_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/scoped_settings.h"

namespace velmorand {

using test_support::ScopedThreads;
namespace {

// One bad sample anywhere (the vector steps, the tail, each range of a threaded scan, its
// first and last sample) must be found, on one thread and on several, from an odd address.
TEST(AllFinite, FindsEveryNonFiniteSampleWherever) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (const char* threads : {"1", "5"}) {
    ScopedThreads count(threads);
    for (int64_t n : {int64_t{1}, int64_t{63}, int64_t{64}, int64_t{130}, (int64_t{1} << 21) + 3}) {
      // Byte offset 1: the caller's buffer may be any view.
      std::vector<unsigned char> storage(static_cast<std::size_t>(4 * n + 1), 0);
      const float* samples = reinterpret_cast<const float*>(storage.data() + 1);
      ASSERT_TRUE(all_finite(samples, n)) << n;
      ASSERT_TRUE(all_finite(samples, n, false)) << n;
      for (int64_t at : {int64_t{0}, n / 3, n / 2 + 1, n - 65, n - 1}) {
        if (at < 0 || at >= n) continue;
        for (float value : bad) {
          std::memcpy(storage.data() + 1 + 4 * at, &value, 4);
          EXPECT_FALSE(all_finite(samples, n)) << n << " samples, bad at " << at << ", " << threads;
          EXPECT_FALSE(all_finite(samples, n, false)) << n << " samples, bad at " << at << ", serial";
          std::memset(storage.data() + 1 + 4 * at, 0, 4);
        }
      }
    }
  }
}

TEST(AllFinite, ExtremeFiniteValuesAndEmptySignalsPass) {
  const float finite[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::denorm_min(), -0.0f, 1.0f};
  EXPECT_TRUE(all_finite(finite, 5));
  EXPECT_TRUE(all_finite(nullptr, 0));
}

}  // namespace
}  // namespace velmorand
