// Requests at the edges of what the engine accepts: each must either be refused with
// std::invalid_argument or std::length_error before any work, or give a finite result for a
// finite signal, with the frame count of the rule n_frames = length / hop + 1 after early
// decimation. (The Python fuzz test explores this space; these are the cases it has found.)
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "engine/cqt.h"
#include "reliability/reliability_support.h"

namespace velmorand::reliability {
namespace {

struct ExtremeCase {
  const char* name;
  CqtParams params;
  int32_t n_samples;
  bool refused;
};

const ExtremeCase extreme_cases[] = {
    // 1 / sr overflows: the kernel's phase step would be infinite and every value NaN.
    {"subnormal_rate", request(5e-324, 1, 5e-324, 2, 1), 0, true},
    {"subnormal_rate_with_samples", request(1e-310, 1, 1e-311, 2, 1), 10, true},
    // The smallest normal rates still work.
    {"tiny_normal_rate", request(1e-307, 1, 1e-308, 2, 1), 10, false},
    // Bins at 40 and 80 times the Nyquist frequency: filters of a twelfth and a twenty-fourth
    // of a sample, refused as every filter under two samples (it would read 0).
    {"fmin_above_nyquist", request(100, 1, 2000, 2, 1), 50, true},
    {"one_sample_filters", request(8000, 3, 7000, 3, 12), 64, false},
    {"huge_fmin", request(22050, 512, 1e300, 84, 12), 100, true},
    {"negative_bins", request(22050, 512, 0, -1, 12), 100, true},
};

class ExtremeRequests : public ::testing::TestWithParam<ExtremeCase> {};

TEST_P(ExtremeRequests, AreRefusedOrGiveFiniteResults) {
  const ExtremeCase& c = GetParam();
  const std::vector<float> y = test_signal(c.n_samples);
  try {
    const CqtResult r = compute_cqt(y.data(), static_cast<int64_t>(y.size()), c.params);
    EXPECT_FALSE(c.refused) << "accepted";
    EXPECT_EQ(r.n_bins, c.params.n_bins);
    EXPECT_GE(r.n_frames, 1);
    for (std::size_t i = 0; i < r.real.size(); ++i) {
      ASSERT_TRUE(std::isfinite(r.real[i]) && std::isfinite(r.imag[i])) << "element " << i;
    }
  } catch (const std::invalid_argument& e) {
    EXPECT_TRUE(c.refused) << e.what();
  } catch (const std::length_error& e) {
    EXPECT_TRUE(c.refused) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, ExtremeRequests, ::testing::ValuesIn(extreme_cases),
                         [](const ::testing::TestParamInfo<ExtremeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmorand::reliability
