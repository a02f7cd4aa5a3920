#include "tuning/tuning_from_frequencies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace velmorand::tuning {
namespace {

// Equal-tempered frequencies offset by `offset` bins at bins_per_octave, over three octaves.
std::vector<double> grid(double offset, int32_t bins_per_octave, double fmin = 55.0) {
  std::vector<double> f;
  for (int k = 0; k < 3 * bins_per_octave; ++k) f.push_back(fmin * std::exp2((k + offset) / bins_per_octave));
  return f;
}

TEST(TuningFromFrequencies, ExactGridsGiveTheirOffset) {
  struct Case {
    double offset;
    int32_t bins_per_octave;
    double resolution;
    double expected;
  };
  const Case cases[] = {
      {0.25, 12, 0.01, 0.25},  {-0.37, 12, 0.01, -0.37}, {0.0, 12, 0.01, 0.0},
      {0.1, 36, 0.01, 0.1},    {-0.2, 24, 0.05, -0.2},   {0.333, 12, 0.001, 0.333},
      // 0.5 and -0.5 are the same offset; the result lies in [-0.5, 0.5).
      {0.5, 12, 0.01, -0.5},   {0.499, 12, 0.01, -0.5},
  };
  for (const Case& c : cases) {
    const std::vector<double> f = grid(c.offset, c.bins_per_octave);
    const TuningEstimate e =
        tuning_from_frequencies(f.data(), nullptr, static_cast<int64_t>(f.size()), c.resolution, c.bins_per_octave);
    EXPECT_NEAR(e.tuning, c.expected, 1e-12) << "offset " << c.offset << " bpo " << c.bins_per_octave;
    EXPECT_EQ(e.n_used, static_cast<int64_t>(f.size()));
  }
}

TEST(TuningFromFrequencies, StrongestClusterWinsOverOffGridPartials) {
  // A harmonic series at +20 cents: the fifth and seventh harmonics lie off the grid, and a
  // floor of uniformly spread deviations stands for noise. The mode stays at +20 cents, where
  // the mean of all deviations would not.
  std::vector<double> f, w;
  const double f0 = 110.0 * std::exp2(0.2 / 12);
  for (int h = 1; h <= 8; ++h) {
    f.push_back(h * f0);
    w.push_back(1.0 / h);
  }
  for (int i = 0; i < 200; ++i) {
    f.push_back(200.0 * std::exp2(i / 200.0 / 12.0));
    w.push_back(0.002);
  }
  const TuningEstimate e = tuning_from_frequencies(f.data(), w.data(), static_cast<int64_t>(f.size()), 0.01, 12);
  EXPECT_NEAR(e.tuning, 0.2, 0.011);
}

TEST(TuningFromFrequencies, VibratoIsLocatedByItsCentreNotItsExtremes) {
  // A note at -12 cents with +-20 cents of sinusoidal vibrato, sampled evenly in time: the
  // deviations pile up at -32 and +8 cents. Each extreme alone would be 20 cents off.
  std::vector<double> f;
  for (int i = 0; i < 2000; ++i) {
    const double cents = -12.0 + 20.0 * std::sin(6.283185307179586 * i / 2000.0);
    for (int h = 1; h <= 4; ++h) f.push_back(h * 220.0 * std::exp2(cents / 1200.0));
  }
  const TuningEstimate e = tuning_from_frequencies(f.data(), nullptr, static_cast<int64_t>(f.size()), 0.01, 12);
  EXPECT_NEAR(e.tuning, -0.12, 0.011);
}

TEST(TuningFromFrequencies, IgnoresUnusableValuesAndIsZeroWithoutAny) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> f = {0.0, -3.0, nan, inf, 440.0 * std::exp2(0.1 / 12)};
  std::vector<double> w = {1, 1, 1, 1, 1};
  TuningEstimate e = tuning_from_frequencies(f.data(), w.data(), 5, 0.01, 12);
  EXPECT_EQ(e.n_used, 1);
  EXPECT_NEAR(e.tuning, 0.1, 1e-12);
  // A weight of zero or NaN drops its frequency too.
  w = {1, 1, 1, 1, 0};
  e = tuning_from_frequencies(f.data(), w.data(), 5, 0.01, 12);
  EXPECT_EQ(e.n_used, 0);
  EXPECT_EQ(e.tuning, 0.0);
  e = tuning_from_frequencies(nullptr, nullptr, 0, 0.01, 12);
  EXPECT_EQ(e.n_used, 0);
}

TEST(TuningFromFrequencies, RejectsBadParametersByName) {
  const double f = 440.0;
  // A subnormal or otherwise finer-than-supported step overflowed the rounding into infinities.
  for (const double resolution : {0.0, 1.0, -0.1, std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::denorm_min(), 1e-300, 0.5 * min_resolution}) {
    try {
      tuning_from_frequencies(&f, nullptr, 1, resolution, 12);
      FAIL() << "resolution " << resolution;
    } catch (const std::invalid_argument& err) {
      EXPECT_NE(std::string(err.what()).find("resolution"), std::string::npos);
    }
  }
  EXPECT_THROW(tuning_from_frequencies(&f, nullptr, 1, 0.01, 0), std::invalid_argument);
}

TEST(TuningFromFrequencies, TheFinestResolutionGivesAFiniteValueInRange) {
  for (const double offset : {0.25, -0.4999, 0.4999}) {
    const std::vector<double> f = grid(offset, 12);
    const TuningEstimate e = tuning_from_frequencies(f.data(), nullptr, static_cast<int64_t>(f.size()),
                                                     min_resolution, 12);
    EXPECT_GE(e.tuning, -0.5);
    EXPECT_LT(e.tuning, 0.5);
    EXPECT_NEAR(e.tuning, offset, 1e-8) << offset;
  }
}

}  // namespace
}  // namespace velmorand::tuning
