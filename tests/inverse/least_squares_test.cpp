// The weighted least-squares solver: conjugate gradients never increase the weighted residual,
// a stop on the tolerance returns an iterate of the unstopped run, and a warm start from the
// answer stays there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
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

TEST(LeastSquares, StepsDoNotDependOnTheThreadCount) {
  // 8 s at hop 128: every octave's adjoint blocks, the long carries between stages and the
  // forward's frame ranges all go to the pool, in a different number of ranges each time.
  CqtParams params;
  params.hop = 128;
  const int64_t n = 176400;
  const std::vector<float> y = random_signal(n, 5);
  const CqtResult c = compute_cqt(y.data(), n, params);
  const Coefficients target{c.real, c.imag};
  const char* saved = std::getenv("VELMORAND_THREADS");
  const std::string saved_value = saved ? saved : "";
  std::vector<std::vector<float>> results;
  std::vector<Coefficients> rebuilt;
  for (const char* threads : {"1", "2", "5", "16"}) {
    setenv("VELMORAND_THREADS", threads, 1);
    InverseProblem problem = make_inverse_problem(params, n, c.n_bins, c.n_frames);
    Iterate it = zero_iterate(problem);
    // Twice on one problem: the second solve reuses the scratch the first left behind.
    refine(problem, target, it, 2);
    refine(problem, target, it, 1);
    results.push_back(it.x);
    rebuilt.push_back(it.rebuilt);
  }
  if (saved) {
    setenv("VELMORAND_THREADS", saved_value.c_str(), 1);
  } else {
    unsetenv("VELMORAND_THREADS");
  }
  for (std::size_t i = 1; i < results.size(); ++i) {
    EXPECT_EQ(results[0], results[i]) << i;
    EXPECT_EQ(rebuilt[0].re, rebuilt[i].re) << i;
    EXPECT_EQ(rebuilt[0].im, rebuilt[i].im) << i;
  }
}

TEST(LeastSquares, ForwardColumnsAreTheTransformsFirstColumns) {
  Fixture f;
  const std::vector<float> x = random_signal(f.n, 3);
  const CqtResult full = compute_cqt(x.data(), f.n, f.params);
  const int32_t keep = full.n_frames - 4;
  InverseProblem cut = make_inverse_problem(f.params, f.n, full.n_bins, keep);
  std::vector<float> re(static_cast<std::size_t>(full.n_bins) * keep), im(re.size());
  forward_columns(cut, x.data(), re.data(), im.data());
  for (int32_t k = 0; k < full.n_bins; ++k) {
    for (int32_t t = 0; t < keep; ++t) {
      const std::size_t from = static_cast<std::size_t>(k) * full.n_frames + t;
      const std::size_t to = static_cast<std::size_t>(k) * keep + t;
      ASSERT_EQ(re[to], full.real[from]) << k << ", " << t;
      ASSERT_EQ(im[to], full.imag[from]) << k << ", " << t;
    }
  }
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
