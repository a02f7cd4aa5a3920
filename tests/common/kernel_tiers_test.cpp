#include "common/kernel_tiers.h"

#include <gtest/gtest.h>

namespace velmorand {
namespace {

int portable_build() { return 0; }
int avx2_build() { return 2; }
int avx512_build() { return 5; }

using Build = int (*)();

// Each table against each path: a missing tier falls back to the nearest lower one that exists.
TEST(KernelTiers, AMissingTierFallsBackToTheNearestLowerBuild) {
  struct Case {
    KernelTiers<Build> tiers;
    int portable, avx2, avx512;  // the build each path gets
  };
  const Case cases[] = {
      {{portable_build, avx2_build, avx512_build}, 0, 2, 5},
      {{portable_build, avx2_build, nullptr}, 0, 2, 2},
      {{portable_build, nullptr, avx512_build}, 0, 0, 5},
      {{portable_build, nullptr, nullptr}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tiers.for_path(SimdPath::portable)(), c.portable);
    EXPECT_EQ(c.tiers.for_path(SimdPath::avx2)(), c.avx2);
    EXPECT_EQ(c.tiers.for_path(SimdPath::avx512)(), c.avx512);
  }
}

// pick() follows the path in use, forced paths included.
TEST(KernelTiers, PickFollowsTheForcedPath) {
  const KernelTiers<Build> tiers{portable_build, avx2_build, avx512_build};
  for (SimdPath path : {SimdPath::portable, SimdPath::avx2, SimdPath::avx512}) {
    if (!simd_path_available(path)) continue;
    detail::force_simd_path(path);
    EXPECT_EQ(tiers.pick(), tiers.for_path(path)) << simd_path_name(path);
  }
  detail::force_simd_path(std::nullopt);
  EXPECT_EQ(tiers.pick(), tiers.for_path(active_simd_path()));
}

}  // namespace
}  // namespace velmorand
