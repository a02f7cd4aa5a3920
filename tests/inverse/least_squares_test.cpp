// The weighted least-squares solver: conjugate gradients never increase the weighted residual,
// a stop on the tolerance returns an iterate of the unstopped run, and a warm start from the
// answer stays there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/cqt.h"
#include "inverse/least_squares.h"

namespace velmorand::inverse {
namespace {

std::vector<float> random_signal(int64_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (float& x : v) x = dist(gen);
  return v;
}

// sum_k w_k^2 |c - A x|^2, in double.
double weighted_residual(const InverseProblem& p, const Coefficients& c, const std::vector<float>& x) {
  Coefficients ax;
  ax.re.resize(c.re.size());
  ax.im.resize(c.im.size());
  forward_columns(p, x.data(), ax.re.data(), ax.im.data());
  double total = 0;
  for (int32_t k = 0; k < p.n_bins; ++k) {
    for (int32_t t = 0; t < p.n_frames; ++t) {
      const std::size_t i = static_cast<std::size_t>(k) * p.n_frames + t;
      const double dr = c.re[i] - ax.re[i], di = c.im[i] - ax.im[i];
      total += p.squared_weights[k] * (dr * dr + di * di);
    }
  }
  return total;
}

struct Fixture {
  CqtParams params;
  int64_t n = 6000;
  InverseProblem problem;
  Coefficients target;
  Fixture() {
    params.hop = 64;
    params.n_bins = 60;
    params.fmin = 55.0;
    const std::vector<float> y = random_signal(n, 11);
    const CqtResult c = compute_cqt(y.data(), n, params);
    target.re = c.real;
    target.im = c.imag;
    problem = make_inverse_problem(params, n, c.n_bins, c.n_frames);
  }
};

TEST(LeastSquares, EveryBinHasAPositiveWeight) {
  Fixture f;
  for (float w : f.problem.squared_weights) {
    EXPECT_TRUE(std::isfinite(w));
    EXPECT_GT(w, 0.0f);
  }
}

TEST(LeastSquares, ResidualNeverGrowsWithTheSteps) {
  Fixture f;
  double previous = weighted_residual(f.problem, f.target, std::vector<float>(f.n, 0.0f));
  for (int32_t steps = 1; steps <= 5; ++steps) {
    Iterate it = zero_iterate(f.problem);
    EXPECT_EQ(refine(f.problem, f.target, it, steps), steps);
    const double now = weighted_residual(f.problem, f.target, it.x);
    // CGLS minimises the residual over growing Krylov spaces; rounding may add 1e-6 of it.
    EXPECT_LE(now, previous * (1 + 1e-6)) << steps << " steps";
    previous = now;
  }
  // White noise reaches outside the bank's band, so the fit is not exact, but it is close.
  EXPECT_LT(previous, 0.05 * weighted_residual(f.problem, f.target, std::vector<float>(f.n, 0.0f)));
}

TEST(LeastSquares, ToleranceStopsAtAnIterateOfTheFullRun) {
  Fixture f;
  Iterate stopped = zero_iterate(f.problem);
  const int32_t taken = refine(f.problem, f.target, stopped, 50, 1e-2);
  ASSERT_GE(taken, 1);
  ASSERT_LT(taken, 50);
  Iterate fixed = zero_iterate(f.problem);
  refine(f.problem, f.target, fixed, taken);
  EXPECT_EQ(stopped.x, fixed.x);
  const double zero = weighted_residual(f.problem, f.target, std::vector<float>(f.n, 0.0f));
  EXPECT_LE(weighted_residual(f.problem, f.target, stopped.x), 1e-2 * zero * (1 + 1e-3));
}

TEST(LeastSquares, RebuiltIsTheTransformOfTheIterate) {
  Fixture f;
  Iterate it = zero_iterate(f.problem);
  refine(f.problem, f.target, it, 3);
  Coefficients direct;
  direct.re.resize(it.rebuilt.re.size());
  direct.im.resize(it.rebuilt.im.size());
  forward_columns(f.problem, it.x.data(), direct.re.data(), direct.im.data());
  double diff = 0, norm = 0;
  for (std::size_t i = 0; i < direct.re.size(); ++i) {
    diff += std::pow(direct.re[i] - it.rebuilt.re[i], 2) + std::pow(direct.im[i] - it.rebuilt.im[i], 2);
    norm += std::pow(direct.re[i], 2) + std::pow(direct.im[i], 2);
  }
  // Updated by three scaled additions instead of recomputed: a few float roundings apart.
  EXPECT_LT(diff, 1e-10 * norm);
}

TEST(LeastSquares, RefusesCoefficientsOfAnotherShape) {
  CqtParams p;
  p.hop = 512;
  EXPECT_THROW(make_inverse_problem(p, 4000, 83, 8), std::invalid_argument);
  EXPECT_THROW(make_inverse_problem(p, 4000, 84, 9), std::invalid_argument);
  EXPECT_NO_THROW(make_inverse_problem(p, 4000, 84, 8));
}

}  // namespace
}  // namespace velmorand::inverse
