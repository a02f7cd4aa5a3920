#include "engine/octave_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/filter_bank.h"
#include "engine/kernel_cache.h"
#include "support/frame_count_reference.h"

namespace velmorand {
namespace {

CqtParams request(double sr, int32_t hop, int32_t n_bins, int32_t bins_per_octave) {
  CqtParams p;
  p.sr = sr;
  p.hop = hop;
  p.n_bins = n_bins;
  p.bins_per_octave = bins_per_octave;
  return p;
}

struct LayoutCase {
  const char* name;
  CqtParams params;
  int32_t n_early;
  std::vector<int32_t> stages;  // per octave, from the top
  std::vector<int32_t> hops;
  std::vector<int32_t> los;
};

// Worked by hand from the design: the cutoff of the top bin sets how often the input is halved
// first (at most the hop's factors of two beyond one per octave), then one halving per octave
// while the hop stays even.
const LayoutCase layout_cases[] = {
    {"84 bins at 22050, hop 512", request(22050, 512, 84, 12), 0, {0, 1, 2, 3, 4, 5, 6},
     {512, 256, 128, 64, 32, 16, 8}, {72, 60, 48, 36, 24, 12, 0}},
    {"36 bins, four early halvings", request(22050, 512, 36, 12), 4, {4, 5, 6}, {32, 16, 8}, {24, 12, 0}},
    {"odd hop 441: one stage for all", request(22050, 441, 30, 12), 0, {0, 0, 0}, {441, 441, 441},
     {18, 6, 0}},
    {"hop 6: halved once, then odd", request(22050, 6, 36, 12), 0, {0, 1, 1}, {6, 3, 3}, {24, 12, 0}},
    {"25 bins at 24 per octave: a one-bin lowest octave", request(22050, 512, 25, 24), 6, {6, 7},
     {8, 4}, {1, 0}},
    {"13 bins at 12 per octave", request(22050, 512, 13, 12), 6, {6, 7}, {8, 4}, {1, 0}},
};

TEST(OctavePlan, LayoutOfWorkedRequests) {
  for (const LayoutCase& c : layout_cases) {
    SCOPED_TRACE(c.name);
    const OctavePlan plan = plan_octaves(c.params);
    EXPECT_EQ(plan.n_early, c.n_early);
    ASSERT_EQ(plan.octaves.size(), c.stages.size());
    EXPECT_EQ(plan.n_stages, c.stages.back() + 1);
    double sr = c.params.sr;
    for (int32_t i = 0; i < c.n_early; ++i) sr *= 0.5;
    EXPECT_EQ(plan.base_sr, sr);
    for (std::size_t o = 0; o < c.stages.size(); ++o) {
      const OctaveLayout& octave = plan.octaves[o];
      EXPECT_EQ(octave.stage, c.stages[o]) << "octave " << o;
      EXPECT_EQ(octave.hop, c.hops[o]) << "octave " << o;
      EXPECT_EQ(octave.lo, c.los[o]) << "octave " << o;
      EXPECT_EQ(octave.hi, o == 0 ? c.params.n_bins : c.los[o - 1]) << "octave " << o;
      EXPECT_EQ(octave.hop << octave.stage, c.params.hop) << "octave " << o;
      // The rate halves exactly with the stage.
      EXPECT_EQ(octave.sr, std::ldexp(c.params.sr, -octave.stage)) << "octave " << o;
    }
  }
}

// The frame count agrees with the design's own running minimum for lengths around every
// octave's hop multiple, and 0 samples give one frame.
TEST(OctavePlan, FrameCountMatchesTheDesign) {
  for (const LayoutCase& c : layout_cases) {
    SCOPED_TRACE(c.name);
    const OctavePlan plan = plan_octaves(c.params);
    const int32_t base_hop = c.params.hop >> plan.n_early;
    for (int64_t n : {0, 1, 2, 3, 511, 512, 513, 1023, 1024, 1025, 4095, 22050, 22051, 100001}) {
      const int64_t after_early = stage_length(n, plan.n_early);
      EXPECT_EQ(plan_frame_count(plan, n),
                test_support::count_frames(static_cast<int32_t>(after_early), base_hop, plan.n_octaves))
          << n << " samples";
    }
    EXPECT_EQ(plan_frame_count(plan, 0), 1);
  }
}

TEST(OctavePlan, StageLengthHalvesRoundingUp) {
  EXPECT_EQ(stage_length(0, 5), 0);
  EXPECT_EQ(stage_length(1, 5), 1);
  EXPECT_EQ(stage_length(7, 0), 7);
  EXPECT_EQ(stage_length(7, 1), 4);
  EXPECT_EQ(stage_length(7, 2), 2);
  EXPECT_EQ(stage_length(7, 3), 1);
  EXPECT_EQ(stage_length(int64_t{1} << 40, 10), int64_t{1} << 30);
}

// The kernels come from the cache under the keys the layout implies, and the latency follows
// from the lowest-reaching octave.
TEST(OctavePlan, KernelsAndLatency) {
  const CqtParams p = request(22050, 512, 84, 12);
  OctavePlan plan = plan_octaves(p);
  attach_octave_kernels(plan, p);
  int64_t latency = 0;
  for (const OctaveLayout& octave : plan.octaves) {
    ASSERT_NE(octave.kernel, nullptr);
    EXPECT_EQ(octave.kernel->n_rows, octave.hi - octave.lo);
    EXPECT_EQ(octave.kernel,
              request_octave_kernel(plan.bank, p, octave.lo, octave.hi, octave.sr, plan.base_sr));
    const int64_t scale = int64_t{1} << octave.stage;
    latency = std::max(latency, scale * (octave.kernel->n_fft / 2 - 1) + 31 * (scale - 1));
  }
  EXPECT_EQ(plan_latency(plan), latency);
  EXPECT_GT(latency, 0);
}

}  // namespace
}  // namespace velmorand
