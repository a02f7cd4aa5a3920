#include "approx/pseudo_cqt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "chroma/magnitude.h"

namespace velmorand::approx {
namespace {

std::vector<float> tones(int64_t n, double sr) {
  std::vector<float> y(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const double t = i / sr;
    y[static_cast<std::size_t>(i)] =
        static_cast<float>(0.5 * std::sin(6.283185307179586 * 220.0 * t) + 0.3 * std::sin(6.283185307179586 * 1500.0 * t));
  }
  return y;
}

CqtParams request(int32_t hop) {
  CqtParams p;
  p.hop = hop;
  p.n_bins = 72;
  return p;
}

TEST(PseudoCqt, ShapeAndPeaksAtTheTones) {
  const std::vector<float> y = tones(22050, 22050.0);
  const FloatMatrix m = pseudo_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), request(512));
  ASSERT_EQ(m.rows, 72);
  ASSERT_EQ(m.cols, 22050 / 512 + 1);
  // 220 Hz is A3, bin 33 from C1; 1500 Hz is near bin 66, so the strongest of the first 60
  // bins of a middle frame is bin 33.
  const int32_t t = m.cols / 2;
  int32_t best = 0;
  for (int32_t k = 1; k < 60; ++k)
    if (m.data[static_cast<std::size_t>(k) * m.cols + t] > m.data[static_cast<std::size_t>(best) * m.cols + t]) best = k;
  EXPECT_EQ(best, 33);
}

TEST(PseudoCqt, SameResultWhateverTheThreadCount) {
  const std::vector<float> y = tones(200000, 22050.0);
  setenv("VELMORAND_THREADS", "1", 1);
  const FloatMatrix one = pseudo_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), request(128));
  const FloatMatrix hybrid_one = hybrid_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), request(128));
  setenv("VELMORAND_THREADS", "9", 1);
  const FloatMatrix nine = pseudo_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), request(128));
  const FloatMatrix hybrid_nine = hybrid_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), request(128));
  unsetenv("VELMORAND_THREADS");
  EXPECT_EQ(one.data, nine.data);
  EXPECT_EQ(hybrid_one.data, hybrid_nine.data);
}

TEST(HybridCqt, ExactRowsBelowTheSplit) {
  const std::vector<float> y = tones(30000, 22050.0);
  const CqtParams p = request(512);
  const int32_t n_pseudo = hybrid_pseudo_bins(p);
  ASSERT_GT(n_pseudo, 0);
  ASSERT_LT(n_pseudo, p.n_bins);
  const FloatMatrix h = hybrid_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), p);
  CqtParams lower = p;
  lower.n_bins = p.n_bins - n_pseudo;
  const FloatMatrix exact = compute_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), lower);
  ASSERT_LE(h.cols, exact.cols);
  for (int32_t r = 0; r < lower.n_bins; ++r)
    for (int32_t t = 0; t < h.cols; ++t)
      ASSERT_EQ(h.data[static_cast<std::size_t>(r) * h.cols + t], exact.data[static_cast<std::size_t>(r) * exact.cols + t]);
}

TEST(PseudoCqt, EmptySignalAndBadRequests) {
  const FloatMatrix m = pseudo_cqt_magnitude(nullptr, 0, request(512));
  EXPECT_EQ(m.cols, 1);
  CqtParams p = request(0);
  try {
    pseudo_cqt_magnitude(nullptr, 0, p);
    FAIL();
  } catch (const std::invalid_argument& err) {
    EXPECT_NE(std::string(err.what()).find("hop"), std::string::npos);
  }
  p = request(512);
  p.n_bins = 1;
  EXPECT_THROW(hybrid_cqt_magnitude(nullptr, 0, p), std::invalid_argument);
}

}  // namespace
}  // namespace velmorand::approx
