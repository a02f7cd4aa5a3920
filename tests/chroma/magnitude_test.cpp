#include "chroma/magnitude.h"

#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "chroma/fold_chroma.h"
#include "engine/validate.h"

namespace velmorand {
namespace {

// sqrt in double of a float is exact enough that rounding it to float gives the correctly
// rounded single-precision root (53 >= 2 * 24 + 2 bits), so this is the contract's ideal value.
float reference_modulus(float re, float im) {
  const float sum = re * re + im * im;
  return static_cast<float>(std::sqrt(static_cast<double>(sum)));
}

TEST(ComplexMagnitude, KnownValues) {
  struct Case {
    const char* name;
    float re, im, expected;
  };
  const Case cases[] = {
      {"3+4i", 3.0f, 4.0f, 5.0f},
      {"-3-4i", -3.0f, -4.0f, 5.0f},
      {"zero", 0.0f, 0.0f, 0.0f},
      {"negative zero", -0.0f, -0.0f, 0.0f},
      {"real only", -2.5f, 0.0f, 2.5f},
      {"imaginary only", 0.0f, 1e-3f, 1e-3f},
      {"5+12i", 5.0f, 12.0f, 13.0f},
  };
  // Fill a full vector group and a tail with the same value so both paths see it.
  for (const Case& c : cases) {
    for (int64_t n : {1, 4, 5}) {
      std::vector<float> re(n, c.re), im(n, c.im), out(n, -1.0f);
      complex_magnitude(re.data(), im.data(), out.data(), n);
      for (int64_t i = 0; i < n; ++i) {
        EXPECT_EQ(out[i], c.expected) << c.name << ", n = " << n << ", i = " << i;
        EXPECT_FALSE(std::signbit(out[i])) << c.name;
      }
    }
  }
}

TEST(ComplexMagnitude, TinyCoefficientGivesZeroOrItsModulusNeverNaN) {
  std::vector<float> re(5, 1e-20f), im(5, 0.0f), out(5);
  complex_magnitude(re.data(), im.data(), out.data(), 5);
  for (float m : out) {
    EXPECT_TRUE(m == 0.0f || std::fabs(m - 1e-20f) <= 1e-4f * 1e-20f) << m;
  }
}

// Every length around the vector width, at every misalignment: each element is the correctly
// rounded root, bit for bit, and nothing past the end is written.
TEST(ComplexMagnitude, VectorAndTailMatchTheCorrectlyRoundedRoot) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
  const float sentinel = 12345.0f;
  for (int64_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 1001}) {
    for (int offset = 0; offset < 4; ++offset) {
      std::vector<float> re(n + offset), im(n + offset), out(n + offset + 4, sentinel);
      for (auto& x : re) x = value(rng);
      for (auto& x : im) x = value(rng);
      complex_magnitude(re.data() + offset, im.data() + offset, out.data() + offset, n);
      for (int64_t i = 0; i < n; ++i) {
        const float r = re[offset + i], m = im[offset + i];
        ASSERT_EQ(std::bit_cast<uint32_t>(out[offset + i]), std::bit_cast<uint32_t>(reference_modulus(r, m)))
            << "n = " << n << ", offset = " << offset << ", i = " << i;
      }
      for (int i = 0; i < offset; ++i) ASSERT_EQ(out[i], sentinel) << "wrote before the start";
      for (int64_t i = offset + n; i < static_cast<int64_t>(out.size()); ++i) {
        ASSERT_EQ(out[i], sentinel) << "wrote past the end, n = " << n;
      }
    }
  }
}

// A value's result must not depend on whether it falls in a vector group or in the tail.
TEST(ComplexMagnitude, PositionDoesNotChangeTheResult) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> re(7), im(7);
  for (auto& x : re) x = value(rng);
  for (auto& x : im) x = value(rng);
  std::vector<float> whole(7);
  complex_magnitude(re.data(), im.data(), whole.data(), 7);  // 4 in a group, 3 in the tail
  for (int64_t i = 0; i < 7; ++i) {
    float single;
    complex_magnitude(re.data() + i, im.data() + i, &single, 1);
    EXPECT_EQ(std::bit_cast<uint32_t>(whole[i]), std::bit_cast<uint32_t>(single)) << i;
  }
}

TEST(ComplexMagnitude, InPlaceOverTheRealPlane) {
  std::vector<float> re = {3, 6, 0, 8, 5, 1e-3f, 9}, im = {4, 8, 0, 6, 12, 0, 12};
  std::vector<float> expected(re.size());
  complex_magnitude(re.data(), im.data(), expected.data(), 7);
  complex_magnitude(re.data(), im.data(), re.data(), 7);
  EXPECT_EQ(re, expected);
}

// Values whose single-precision sum of squares overflows or leaves the normal range: the
// modulus comes from double precision, so the expected value is the float nearest the exact
// modulus (the double root of exact squares, rounded once more: at most one rounding away).
TEST(ComplexMagnitude, ExtremeValuesKeepTheirModulus) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float max = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char* name;
    float re, im;
  };
  const Case cases[] = {
      {"3e19+4e19i, squares overflow", 3e19f, 4e19f},
      {"-3e19+3e19i", -3e19f, 3e19f},
      {"1e38 on both axes", 1e38f, 1e38f},
      {"max real only", max, 0.0f},
      {"max imaginary only", 0.0f, -max},
      {"3e-25+4e-25i, squares underflow", 3e-25f, 4e-25f},
      {"1e-20 real only", 1e-20f, 0.0f},
      {"smallest subnormal", tiny, -tiny},
      {"just past the fast path's top", 1.9e19f, 0.0f},
      {"just below the fast path's bottom", 1.0e-19f, 0.0f},
  };
  for (const Case& c : cases) {
    const double exact = std::sqrt(static_cast<double>(c.re) * c.re + static_cast<double>(c.im) * c.im);
    const float expected = static_cast<float>(exact);
    ASSERT_TRUE(std::isfinite(expected)) << c.name;
    // In a vector group (with ordinary neighbours that must keep their fast-path bits) and in
    // the tail.
    for (int64_t n : {1, 4, 5}) {
      for (int64_t at = 0; at < n; ++at) {
        std::vector<float> re(n, 3.0f), im(n, 4.0f), out(n, -1.0f);
        re[at] = c.re;
        im[at] = c.im;
        complex_magnitude(re.data(), im.data(), out.data(), n);
        for (int64_t i = 0; i < n; ++i) {
          if (i == at) {
            EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(expected)) << c.name << ", n = " << n << ", at " << at;
          } else {
            EXPECT_EQ(out[i], 5.0f) << c.name << ", neighbour " << i;
          }
        }
      }
    }
  }
  // Non-finite parts, as hypot treats them; and a modulus past FLT_MAX is the only finite input
  // that gives inf.
  const Case non_finite[] = {{"inf", inf, 1.0f}, {"-inf imaginary", 0.0f, -inf}, {"inf and NaN", nan, inf},
                             {"max on both axes", max, max}};
  for (const Case& c : non_finite) {
    for (int64_t n : {1, 4}) {
      std::vector<float> re(n, c.re), im(n, c.im), out(n);
      complex_magnitude(re.data(), im.data(), out.data(), n);
      for (float m : out) EXPECT_EQ(m, inf) << c.name;
    }
  }
  for (int64_t n : {1, 4}) {
    std::vector<float> re(n, nan), im(n, 1.0f), out(n);
    complex_magnitude(re.data(), im.data(), out.data(), n);
    for (float m : out) EXPECT_TRUE(std::isnan(m)) << "NaN real part";
  }
}

// The whole magnitude is linear in the signal's scale, so a signal scaled by 2^100 (cqt values
// near 1e29, far past where the single-precision squares overflow) must give the unscaled
// magnitudes times 2^100, finite, to within the rounding of the two ways of taking the root
// (a few float ulps; 1e-6 relative is generous), and the chroma, which is normalised per frame,
// the unscaled chroma. The same for 2^-90, where the squares underflow (its chroma frames fall
// below the fold's silence threshold, so only the magnitudes are compared).
TEST(ComputeCqtMagnitude, HugeAndTinySignalsScaleTheirMagnitudes) {
  const double sr = 22050.0;
  std::vector<float> signal(11025);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    signal[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * i / sr) +
                                   0.25 * std::sin(2.0 * M_PI * 97.0 * i / sr));
  }
  CqtParams params;
  params.sr = sr;
  params.hop = 512;
  params.n_bins = 84;
  params.bins_per_octave = 12;
  const auto n = static_cast<int64_t>(signal.size());
  const FloatMatrix base = compute_cqt_magnitude(signal.data(), n, params);
  const FloatMatrix base_chroma = fold_chroma(base, 12, 12, default_fmin);
  for (int exponent : {100, -90}) {
    std::vector<float> scaled(signal);
    for (float& x : scaled) x = std::ldexp(x, exponent);
    const FloatMatrix mag = compute_cqt_magnitude(scaled.data(), n, params);
    ASSERT_EQ(mag.data.size(), base.data.size());
    for (std::size_t i = 0; i < mag.data.size(); ++i) {
      const float expected = std::ldexp(base.data[i], exponent);
      ASSERT_TRUE(std::isfinite(mag.data[i])) << "2^" << exponent << ", element " << i;
      ASSERT_NEAR(mag.data[i], expected, 1e-6 * expected) << "2^" << exponent << ", element " << i;
    }
    if (exponent < 0) continue;
    const FloatMatrix chroma = fold_chroma(mag, 12, 12, default_fmin);
    for (std::size_t i = 0; i < chroma.data.size(); ++i) {
      ASSERT_NEAR(chroma.data[i], base_chroma.data[i], 1e-5) << "2^" << exponent << ", chroma " << i;
    }
  }
}

TEST(ComputeCqtMagnitude, IsTheModulusOfTheTransform) {
  const double sr = 22050.0;
  std::vector<float> signal(22050);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    signal[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * i / sr) +
                                   0.25 * std::sin(2.0 * M_PI * 97.0 * i / sr));
  }
  CqtParams params;
  params.sr = sr;
  params.hop = 512;
  params.n_bins = 84;
  params.bins_per_octave = 12;
  const CqtResult cqt = compute_cqt(signal.data(), static_cast<int64_t>(signal.size()), params);
  const FloatMatrix mag =
      compute_cqt_magnitude(signal.data(), static_cast<int64_t>(signal.size()), params);
  ASSERT_EQ(mag.rows, cqt.n_bins);
  ASSERT_EQ(mag.cols, cqt.n_frames);
  ASSERT_EQ(mag.data.size(), cqt.real.size());
  ASSERT_EQ(mag.data.size(), static_cast<std::size_t>(mag.rows) * mag.cols);
  for (std::size_t i = 0; i < mag.data.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(mag.data[i]), std::bit_cast<uint32_t>(reference_modulus(cqt.real[i], cqt.imag[i]))) << i;
  }
}


// The moduli are written row piece by row piece as each pipeline completes frames, on the
// worker ranges too: every request and thread count must give the modulus of the whole
// transform, element for element, and fill every element of the caller's storage.
TEST(ComputeCqtMagnitude, IntoTheCallersStorageIsTheModulusForEveryRequest) {
  struct Case {
    int32_t hop;
    int32_t n_bins;
    PadMode pad;
    int64_t n_samples;
  };
  const Case cases[] = {
      {64, 84, PadMode::constant, 33075},  // 517 frames: several ranges on threads
      {37, 60, PadMode::reflect, 20001},   // odd hop
      {512, 84, PadMode::wrap, 11025},
      {128, 24, PadMode::edge, 1},
      {256, 36, PadMode::constant, 0},
  };
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  const char* saved = std::getenv("VELMORAND_THREADS");
  const std::string restore = saved ? saved : "";
  for (const Case& c : cases) {
    std::vector<float> signal(static_cast<std::size_t>(c.n_samples));
    for (float& x : signal) x = noise(rng);
    CqtParams params;
    params.hop = c.hop;
    params.n_bins = c.n_bins;
    params.pad_mode = c.pad;
    for (const char* threads : {"1", "7"}) {
      setenv("VELMORAND_THREADS", threads, 1);
      const CqtResult cqt = compute_cqt(signal.data(), c.n_samples, params);
      // A canary value shows any element the sink never wrote.
      std::vector<float> out(cqt.real.size() + 1, -1.0f);
      compute_cqt_magnitude_into(signal.data(), c.n_samples, params, out.data());
      ASSERT_EQ(out.back(), -1.0f) << "written past the end, hop " << c.hop;
      for (std::size_t i = 0; i < cqt.real.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(reference_modulus(cqt.real[i], cqt.imag[i])))
            << "hop " << c.hop << ", " << threads << " threads, element " << i;
      }
    }
  }
  if (saved) {
    setenv("VELMORAND_THREADS", restore.c_str(), 1);
  } else {
    unsetenv("VELMORAND_THREADS");
  }
}

// A gradient's forward pass takes the coefficients and their moduli from one pass: each must
// be what the complex and the magnitude batches give alone, bit for bit, on one thread or
// several, for a batch with a silent signal, every element written and none beyond.
TEST(ComputeCqtComplexAndMagnitude, IsTheComplexBatchAndTheMagnitudeBatch) {
  const int64_t n_signals = 3, n_samples = 20000;
  std::mt19937 rng(12);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::vector<float> signals(static_cast<std::size_t>(n_signals * n_samples));
  for (float& x : signals) x = noise(rng);
  std::fill_n(signals.begin() + n_samples, n_samples, 0.0f);
  CqtParams params;
  params.hop = 128;
  params.n_bins = 60;
  const CqtPlan plan = plan_cqt_request(params, n_samples);
  const int64_t per_signal = int64_t{params.n_bins} * plan.n_frames;
  const char* saved = std::getenv("VELMORAND_THREADS");
  const std::string restore = saved ? saved : "";
  for (const char* threads : {"1", "7"}) {
    setenv("VELMORAND_THREADS", threads, 1);
    std::vector<float> complex(static_cast<std::size_t>(2 * n_signals * per_signal + 1), -1.0f);
    std::vector<float> moduli(static_cast<std::size_t>(n_signals * per_signal + 1), -1.0f);
    compute_cqt_complex_and_magnitude_batch_into(signals.data(), n_signals, plan, complex.data(), moduli.data());
    EXPECT_EQ(complex.back(), -1.0f);
    EXPECT_EQ(moduli.back(), -1.0f);
    std::vector<float> alone(static_cast<std::size_t>(n_signals * per_signal));
    compute_cqt_magnitude_batch_into(signals.data(), n_signals, plan, alone.data());
    for (int64_t s = 0; s < n_signals; ++s) {
      const CqtResult cqt = compute_cqt(signals.data() + s * n_samples, n_samples, params);
      for (int64_t i = 0; i < per_signal; ++i) {
        const std::size_t at = static_cast<std::size_t>(s * per_signal + i);
        ASSERT_EQ(std::bit_cast<uint32_t>(complex[2 * at]), std::bit_cast<uint32_t>(cqt.real[static_cast<std::size_t>(i)])) << threads << " threads, " << at;
        ASSERT_EQ(std::bit_cast<uint32_t>(complex[2 * at + 1]), std::bit_cast<uint32_t>(cqt.imag[static_cast<std::size_t>(i)])) << threads << " threads, " << at;
        ASSERT_EQ(std::bit_cast<uint32_t>(moduli[at]), std::bit_cast<uint32_t>(alone[at])) << threads << " threads, " << at;
      }
    }
  }
  if (saved) {
    setenv("VELMORAND_THREADS", restore.c_str(), 1);
  } else {
    unsetenv("VELMORAND_THREADS");
  }
}

}  // namespace
}  // namespace velmorand
