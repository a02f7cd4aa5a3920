// The adjoint against the forward transform it claims to transpose: the identity
// <A x, c> = <x, A* c> for random signals and coefficients over requests that take every path
// of the octave pipeline (early decimation, an odd hop that stops the halving, a one-bin
// lowest octave, tiny FFTs), and its two pieces against slow double-precision references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_dispatch.h"
#include "engine/cqt.h"
#include "engine/decimate.h"
#include "engine/validate.h"
#include "inverse/cqt_adjoint.h"
#include "inverse/half_spectrum_synthesis.h"
#include "inverse/halfband_adjoint.h"
#include "support/decimation_reference.h"

namespace velmorand::inverse {

using test_support::DecimationState;
using test_support::decimate_by_two;

namespace {

std::vector<float> random_floats(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

TEST(HalfSpectrumSynthesis, MatchesDoublePrecisionSum) {
  for (int32_t n : {1, 2, 4, 8, 16, 32, 64, 128, 256, 2048, 4096}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const int32_t n_spec = n / 2 + 1;
    const std::vector<float> z_re = random_floats(n_spec, 10 + n), z_im = random_floats(n_spec, 20 + n);
    HalfSpectrumSynthesis s = make_half_spectrum_synthesis(n);
    std::vector<float> out(static_cast<std::size_t>(n));
    synthesize_half_spectrum(s, z_re.data(), z_im.data(), out.data());
    double worst = 0, scale = 0;
    for (int32_t j = 0; j < n; ++j) {
      double g = 0;
      for (int32_t m = 0; m < n_spec; ++m) {
        const double phase = 2.0 * M_PI * static_cast<double>((int64_t{j} * m) % n) / n;
        g += z_re[m] * std::cos(phase) - z_im[m] * std::sin(phase);
      }
      worst = std::max(worst, std::abs(g - out[j]));
      scale = std::max(scale, std::abs(g));
    }
    // A radix-2 FFT's error grows like log2(n) float epsilons of the sum of magnitudes,
    // about sqrt(n) times the typical output here; 1e-5 of the sqrt(n)-sized peak is ample.
    EXPECT_LE(worst, 1e-5 * std::sqrt(static_cast<double>(n)) * std::max(scale, 1.0));
  }
}

TEST(HalfSpectrumSynthesis, LanesAddWhatTheSingleFrameGives) {
  constexpr int L = synthesis_lanes;
  for (int32_t n : {1, 2, 4, 8, 16, 32, 64, 256, 4096}) {
    for (int n_valid : {1, 5, L}) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", lanes " + std::to_string(n_valid));
      const int32_t n_spec = n / 2 + 1;
      const std::vector<float> z_re = random_floats(std::size_t(n_spec) * L, 30 + n);
      const std::vector<float> z_im = random_floats(std::size_t(n_spec) * L, 40 + n);
      const std::vector<float> base = random_floats(std::size_t(n) * L, 50);
      HalfSpectrumSynthesis s = make_half_spectrum_synthesis(n);
      std::vector<float> lanes = base;
      float* add_to[L];
      for (int b = 0; b < L; ++b) add_to[b] = lanes.data() + std::size_t(b) * n;
      add_half_spectra(s, z_re.data(), z_im.data(), n_valid, add_to);
      for (int b = 0; b < L; ++b) {
        std::vector<float> one_re(n_spec), one_im(n_spec), g(n);
        for (int32_t m = 0; m < n_spec; ++m) {
          one_re[m] = z_re[std::size_t(m) * L + b];
          one_im[m] = z_im[std::size_t(m) * L + b];
        }
        synthesize_half_spectrum(s, one_re.data(), one_im.data(), g.data());
        for (int32_t j = 0; j < n; ++j) {
          const float got = lanes[std::size_t(b) * n + j];
          if (b < n_valid) {
            // Another factoring of the same sum: a few float epsilons of the sqrt(n)-sized peak.
            ASSERT_NEAR(got, base[std::size_t(b) * n + j] + g[j], 1e-5 * std::sqrt(double(n)))
                << "lane " << b << " sample " << j;
          } else {
            ASSERT_EQ(got, base[std::size_t(b) * n + j]) << "lane " << b << " sample " << j;
          }
        }
      }
    }
  }
}

TEST(HalfSpectrumSynthesis, RefusesSizesThatAreNotPowersOfTwo) {
  EXPECT_THROW(make_half_spectrum_synthesis(0), std::invalid_argument);
  EXPECT_THROW(make_half_spectrum_synthesis(12), std::invalid_argument);
}

TEST(DecimateAdjoint, IsTheTransposeOfTheDecimator) {
  for (int64_t n : {0, 1, 2, 3, 7, 31, 32, 33, 64, 65, 100, 1500, 2049}) {
    SCOPED_TRACE("n_inputs = " + std::to_string(n));
    const int64_t n_out = (n + 1) / 2;
    const std::vector<float> u = random_floats(static_cast<std::size_t>(n_out), 7);
    std::vector<float> y(static_cast<std::size_t>(n));
    decimate_by_two_adjoint(u.data(), n, y.data());
    // Column i of D is the decimation of the unit vector e_i; (D* u)[i] = <D e_i, u>.
    std::vector<float> unit(static_cast<std::size_t>(n), 0.0f);
    for (int64_t i = 0; i < n; ++i) {
      unit[i] = 1.0f;
      DecimationState state;
      state.signal = unit.data();
      state.length = static_cast<int32_t>(n);
      decimate_by_two(state);
      double expected = 0;
      for (int64_t j = 0; j < n_out; ++j) expected += static_cast<double>(state.signal[j]) * u[j];
      unit[i] = 0.0f;
      // 33 products of taps below 0.75 with unit normals: a few float epsilons of their sum.
      ASSERT_NEAR(y[i], expected, 1e-6 * (1.0 + std::abs(expected))) << "input " << i;
    }
  }
}

TEST(DecimateAdjoint, RangesGiveTheWholeCallsBits) {
  // Pairs split anywhere (inside the 1024-pair blocks, at the halo's edge, past the end) must
  // give the whole call's samples exactly, as the threaded carry relies on.
  for (int64_t n : {1, 2, 63, 2049, 5001}) {
    SCOPED_TRACE("n_inputs = " + std::to_string(n));
    const int64_t n_pairs = (n + 1) / 2;
    const std::vector<float> u = random_floats(static_cast<std::size_t>(n_pairs), 12);
    std::vector<float> whole(static_cast<std::size_t>(n)), pieces(static_cast<std::size_t>(n), -1.0f);
    decimate_by_two_adjoint(u.data(), n, whole.data());
    int64_t first = 0;
    for (int64_t cut : {int64_t{1}, int64_t{15}, int64_t{700}, int64_t{1040}, n_pairs + 5}) {
      const int64_t last = std::min(cut, n_pairs + 5);
      if (last <= first) continue;
      decimate_by_two_adjoint_range(u.data(), n, pieces.data(), first, last);
      first = last;
    }
    EXPECT_EQ(whole, pieces);
  }
}

TEST(DecimateAdjoint, EverySimdPathGivesTheSameBits) {
  // Shorter than the taps, one vector of each width and a ragged tail, and past one block.
  for (const int64_t n : {int64_t{3}, int64_t{32}, int64_t{64}, int64_t{2050}, int64_t{9001}}) {
    const std::vector<float> u = random_floats(static_cast<std::size_t>((n + 1) / 2), 13);
    std::vector<std::vector<float>> results;
    for (SimdPath path : {SimdPath::portable, SimdPath::avx2, SimdPath::avx512}) {
      if (!simd_path_available(path)) continue;
      detail::force_simd_path(path);
      results.emplace_back(static_cast<std::size_t>(n));
      decimate_by_two_adjoint(u.data(), n, results.back().data());
    }
    detail::force_simd_path(std::nullopt);
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[0], results[i]) << "n " << n << ", path " << i;
  }
}

struct AdjointCase {
  const char* name;
  double sr;
  int32_t hop;
  double fmin;
  int32_t n_bins;
  int32_t bins_per_octave;
  double filter_scale;
  int64_t n_samples;
};

class CqtAdjointIdentity : public ::testing::TestWithParam<AdjointCase> {};

TEST_P(CqtAdjointIdentity, HoldsForRandomSignalsAndCoefficients) {
  const AdjointCase& k = GetParam();
  CqtParams p;
  p.sr = k.sr;
  p.hop = k.hop;
  p.fmin = k.fmin;
  p.n_bins = k.n_bins;
  p.bins_per_octave = k.bins_per_octave;
  p.filter_scale = k.filter_scale;

  const std::vector<float> x = random_floats(static_cast<std::size_t>(k.n_samples), 1);
  const CqtResult ax = compute_cqt(x.data(), k.n_samples, p);
  const std::size_t n_coef = ax.real.size();
  const std::vector<float> c_re = random_floats(n_coef, 2), c_im = random_floats(n_coef, 3);

  // A random c: <A x, c> is a sum of n_coef terms of random sign, so an adjoint off by a
  // relative eps in some direction moves the two sides apart by about eps / sqrt(n) of the
  // norms' product; the rounding of both sides is a few 1e-7 of it.
  {
    const CoefficientView c{c_re.data(), c_im.data(), ax.n_bins, ax.n_frames};
    const std::vector<float> atc = compute_cqt_adjoint(c, p, k.n_samples);
    ASSERT_EQ(atc.size(), x.size());
    if (x.empty()) return;  // nothing to compare: no sample, and A x is all zero
    const double lhs = dot(ax.real, c_re) + dot(ax.imag, c_im);
    const double rhs = dot(x, atc);
    const double norms = std::sqrt((dot(ax.real, ax.real) + dot(ax.imag, ax.imag)) *
                                   (dot(c_re, c_re) + dot(c_im, c_im)));
    EXPECT_NEAR(lhs, rhs, 2e-6 * norms) << "lhs " << lhs << " rhs " << rhs;
  }
  // c = A x: <A x, A x> = <x, A* A x> is as large as the norms allow, so here the two sides
  // must agree to single-precision rounding of the whole sum.
  {
    const CoefficientView c{ax.real.data(), ax.imag.data(), ax.n_bins, ax.n_frames};
    const std::vector<float> atax = compute_cqt_adjoint(c, p, k.n_samples);
    const double lhs = dot(ax.real, ax.real) + dot(ax.imag, ax.imag);
    const double rhs = dot(x, atax);
    ASSERT_GT(lhs, 0);
    EXPECT_NEAR(rhs / lhs, 1.0, 1e-5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CqtAdjointIdentity,
    ::testing::Values(
        AdjointCase{"default_bank", 22050, 512, 0, 84, 12, 1.0, 6000},
        AdjointCase{"oversampled", 22050, 128, 0, 84, 12, 1.0, 5000},
        // Two low octaves far below the rate: six halvings before the first octave.
        AdjointCase{"early_decimation", 22050, 512, 0, 24, 12, 1.0, 9000},
        // An odd hop: every octave reads the input at its own rate.
        AdjointCase{"odd_hop", 8000, 301, 200, 30, 12, 1.0, 3001},
        AdjointCase{"odd_hop_after_halving", 22050, 96, 20, 96, 12, 1.0, 4000},
        // 25 bins at 12 per octave: the lowest octave holds one bin.
        AdjointCase{"one_bin_octave", 22050, 256, 55, 25, 12, 1.0, 4000},
        AdjointCase{"one_bin_per_octave", 22050, 64, 100, 6, 1, 1.0, 1000},
        // Short filters: FFTs of a few points.
        AdjointCase{"tiny_filters", 16000, 4, 3000, 8, 24, 0.05, 200},
        AdjointCase{"short_signal", 22050, 512, 0, 84, 12, 1.0, 1},
        AdjointCase{"empty_signal", 22050, 512, 0, 84, 12, 1.0, 0}),
    [](const ::testing::TestParamInfo<AdjointCase>& info) { return std::string(info.param.name); });

TEST(CqtAdjoint, DoesNotDependOnTheThreadCount) {
  // 300 frames in each of 7 octaves: 35 blocks, enough to be spread over threads.
  CqtParams p;
  p.hop = 128;
  const int64_t n = 300 * 128;
  const std::vector<float> x = random_floats(n, 9);
  const CqtResult ax = compute_cqt(x.data(), n, p);
  const CoefficientView c{ax.real.data(), ax.imag.data(), ax.n_bins, ax.n_frames};
  const char* saved = std::getenv("VELMORAND_THREADS");
  const std::string saved_value = saved ? saved : "";
  std::vector<std::vector<float>> results;
  for (const char* threads : {"1", "3", "16"}) {
    setenv("VELMORAND_THREADS", threads, 1);
    results.push_back(compute_cqt_adjoint(c, p, n));
  }
  if (saved) {
    setenv("VELMORAND_THREADS", saved_value.c_str(), 1);
  } else {
    unsetenv("VELMORAND_THREADS");
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST(CqtAdjoint, RefusesCoefficientsThatDoNotFitTheRequest) {
  CqtParams p;
  p.hop = 512;
  std::vector<float> re(84 * 20, 0.0f), im(84 * 20, 0.0f);
  // 20 columns, but 4000 samples give only 4000 / 512 + 1 = 8.
  EXPECT_THROW(compute_cqt_adjoint(CoefficientView{re.data(), im.data(), 84, 20}, p, 4000),
               std::invalid_argument);
  EXPECT_THROW(compute_cqt_adjoint(CoefficientView{re.data(), im.data(), 83, 8}, p, 4000),
               std::invalid_argument);
  p.hop = 0;
  EXPECT_THROW(compute_cqt_adjoint(CoefficientView{re.data(), im.data(), 84, 8}, p, 4000),
               std::invalid_argument);
}

TEST(CqtAdjoint, TakesFewerColumnsThanTheForwardGives) {
  // Dropping the last columns of c must equal zeroing them.
  CqtParams p;
  p.hop = 256;
  const int64_t n = 5000;
  const std::vector<float> x = random_floats(n, 4);
  const CqtResult ax = compute_cqt(x.data(), n, p);
  const int32_t keep = ax.n_frames - 3;
  std::vector<float> re_cut, im_cut, re_zero = ax.real, im_zero = ax.imag;
  for (int32_t k = 0; k < ax.n_bins; ++k) {
    for (int32_t t = 0; t < ax.n_frames; ++t) {
      const std::size_t at = static_cast<std::size_t>(k) * ax.n_frames + t;
      if (t < keep) {
        re_cut.push_back(ax.real[at]);
        im_cut.push_back(ax.imag[at]);
      } else {
        re_zero[at] = im_zero[at] = 0.0f;
      }
    }
  }
  const std::vector<float> a = compute_cqt_adjoint(CoefficientView{re_cut.data(), im_cut.data(), 84, keep}, p, n);
  const std::vector<float> b =
      compute_cqt_adjoint(CoefficientView{re_zero.data(), im_zero.data(), 84, ax.n_frames}, p, n);
  EXPECT_EQ(a, b);
}

// The magnitude's gradient in one pass: the weights g / |c| (0 where |c| is 0) formed as the
// complex product with g / |c| + 0i, then the adjoint. Against that weighting done first and
// each signal's adjoint alone after, and against apply_cqt_adjoint_rows of the weighted
// coefficients, bit for bit, for gradients read in place (float, float broadcast with zero
// strides, double read column-major), on one thread, on four (four whole signals, then the
// fifth as blocks) and on seven (one signal per thread), with a silent signal whose gradient
// must be exactly zero.
TEST(CqtModulusAdjoint, IsTheAdjointOfTheWeightedCoefficients) {
  CqtParams p;
  p.hop = 256;
  p.n_bins = 48;
  const int64_t n_signals = 5, n = 12000;
  std::vector<float> x = random_floats(static_cast<std::size_t>(n_signals * n), 21);
  std::fill_n(x.begin() + 2 * n, n, 0.0f);
  const CqtPlan plan = plan_cqt_request(p, n);
  const int32_t n_frames = static_cast<int32_t>(plan.n_frames);
  const int64_t per_signal = int64_t{p.n_bins} * n_frames;
  std::vector<float> c(static_cast<std::size_t>(2 * n_signals * per_signal));
  for (int64_t s = 0; s < n_signals; ++s) {
    const CqtResult ax = compute_cqt(x.data() + s * n, n, p);
    for (int64_t i = 0; i < per_signal; ++i) {
      c[static_cast<std::size_t>(2 * (s * per_signal + i))] = ax.real[static_cast<std::size_t>(i)];
      c[static_cast<std::size_t>(2 * (s * per_signal + i) + 1)] = ax.imag[static_cast<std::size_t>(i)];
    }
  }
  std::vector<float> g = random_floats(static_cast<std::size_t>(n_signals * per_signal), 22);
  for (std::size_t i = 0; i < g.size(); i += 7) g[i] = 0.0f;
  std::vector<double> g_wide(g.size());  // column-major: frame, then bin, then signal slowest
  for (int64_t s = 0; s < n_signals; ++s) {
    for (int32_t k = 0; k < p.n_bins; ++k) {
      for (int32_t t = 0; t < n_frames; ++t) {
        const double v = g[static_cast<std::size_t>(s * per_signal + int64_t{k} * n_frames + t)];
        g_wide[static_cast<std::size_t>(s * per_signal + int64_t{t} * p.n_bins + k)] = v + v * 1e-9;
      }
    }
  }
  const float one = 1.0f;
  struct Case {
    const char* name;
    ModulusGradient grad;
    std::function<float(int64_t, int32_t, int32_t)> value;
  };
  const std::vector<Case> cases = {
      {"float", ModulusGradient{g.data(), false, per_signal, n_frames, 1},
       [&](int64_t s, int32_t k, int32_t t) { return g[static_cast<std::size_t>(s * per_signal + int64_t{k} * n_frames + t)]; }},
      {"broadcast", ModulusGradient{&one, false, 0, 0, 0}, [](int64_t, int32_t, int32_t) { return 1.0f; }},
      {"double-column-major", ModulusGradient{g_wide.data(), true, per_signal, 1, p.n_bins},
       [&](int64_t s, int32_t k, int32_t t) {
         return static_cast<float>(g_wide[static_cast<std::size_t>(s * per_signal + int64_t{t} * p.n_bins + k)]);
       }},
  };
  const char* saved = std::getenv("VELMORAND_THREADS");
  const std::string saved_value = saved ? saved : "";
  for (const Case& cs : cases) {
    std::vector<float> weighted = c;
    for (int64_t s = 0; s < n_signals; ++s) {
      for (int32_t k = 0; k < p.n_bins; ++k) {
        for (int32_t t = 0; t < n_frames; ++t) {
          const std::size_t at = static_cast<std::size_t>(2 * (s * per_signal + int64_t{k} * n_frames + t));
          const float re = c[at], im = c[at + 1];
          const float m = static_cast<float>(std::sqrt(static_cast<double>(re * re + im * im)));
          const std::complex<float> w(m > 0.0f ? cs.value(s, k, t) / m : 0.0f, 0.0f);
          weighted[at] = re * w.real() - im * w.imag();
          weighted[at + 1] = re * w.imag() + im * w.real();
        }
      }
    }
    unsetenv("VELMORAND_THREADS");
    std::vector<float> expected;
    for (int64_t s = 0; s < n_signals; ++s) {
      std::vector<float> re(static_cast<std::size_t>(per_signal)), im(re.size());
      for (int64_t i = 0; i < per_signal; ++i) {
        re[static_cast<std::size_t>(i)] = weighted[static_cast<std::size_t>(2 * (s * per_signal + i))];
        im[static_cast<std::size_t>(i)] = weighted[static_cast<std::size_t>(2 * (s * per_signal + i) + 1)];
      }
      const std::vector<float> alone = compute_cqt_adjoint(CoefficientView{re.data(), im.data(), p.n_bins, n_frames}, p, n);
      expected.insert(expected.end(), alone.begin(), alone.end());
    }
    const auto same_bits = [](const std::vector<float>& a, const std::vector<float>& b) {
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        uint32_t u, v;
        std::memcpy(&u, &a[i], sizeof u);
        std::memcpy(&v, &b[i], sizeof v);
        ASSERT_EQ(u, v) << "sample " << i;
      }
    };
    for (const char* threads : {"1", "4", "7"}) {
      SCOPED_TRACE(std::string(cs.name) + ", " + threads + " threads");
      setenv("VELMORAND_THREADS", threads, 1);
      std::vector<float> got(expected.size()), rows(expected.size());
      apply_cqt_modulus_adjoint_rows(plan, p.n_bins, n_frames, n_signals, c.data(), cs.grad, got.data());
      apply_cqt_adjoint_rows(plan, p.n_bins, n_frames, n_signals, weighted.data(), rows.data());
      same_bits(got, expected);
      same_bits(rows, expected);
      for (int64_t i = 2 * n; i < 3 * n; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], 0.0f);
    }
  }
  if (saved) {
    setenv("VELMORAND_THREADS", saved_value.c_str(), 1);
  } else {
    unsetenv("VELMORAND_THREADS");
  }
}

}  // namespace
}  // namespace velmorand::inverse
