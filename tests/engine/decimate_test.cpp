#include "engine/decimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/cpu_dispatch.h"
#include "support/random_signal.h"
#include "support/decimation_reference.h"

namespace velmorand {

using test_support::DecimationState;
using test_support::begin_decimation;
using test_support::decimate_by_two;
using test_support::finish_decimation;
using test_support::plan_decimation;
namespace {

constexpr double sqrt2 = 1.4142135623730951;
constexpr double two_pi = 6.283185307179586;

// Runs one decimation on a fresh state and returns the output.
std::vector<float> decimate_once(const std::vector<float>& x) {
  DecimationState state;
  state.signal = x.data();
  state.length = static_cast<int32_t>(x.size());
  decimate_by_two(state);
  return std::vector<float>(state.signal, state.signal + state.length);
}

// The filter written directly in terms of the input, in double precision, with samples outside
// the signal counting as zero.
double reference_output(const std::vector<float>& x, int64_t j) {
  const HalfbandFilter& f = halfband_filter();
  const int64_t n = static_cast<int64_t>(x.size());
  double acc = double{f.centre} * x[2 * j];
  for (int k = 0; k < 32; ++k) {
    const int64_t i = 2 * j + 2 * k - 31;
    if (i >= 0 && i < n) acc += double{f.odd_taps[k]} * x[i];
  }
  return sqrt2 * acc;
}

TEST(HalfbandFilter, TellingValuesAndSymmetry) {
  const HalfbandFilter& f = halfband_filter();
  EXPECT_EQ(f.centre, 0.500008583f);
  struct Tap {
    int k;
    float value;
  };
  for (const Tap& t : {Tap{15, 0.317154348f}, Tap{14, -0.102666274f}, Tap{13, 0.0580758452f},
                       Tap{12, -0.0379431583f}, Tap{0, -5.41508998e-05f}}) {
    EXPECT_EQ(f.odd_taps[t.k], t.value) << "k " << t.k;
    EXPECT_EQ(f.odd_taps[31 - t.k], t.value) << "k " << 31 - t.k;
  }
  double sum = f.centre;
  for (int k = 0; k < 32; ++k) {
    EXPECT_EQ(f.odd_taps[k], f.odd_taps[31 - k]) << "k " << k;
    // Signs alternate outward from the centre pair.
    if (k < 15) {
      EXPECT_LT(f.odd_taps[k] * f.odd_taps[k + 1], 0.0f) << "k " << k;
    }
    sum += f.odd_taps[k];
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
  EXPECT_EQ(&halfband_filter(), &f);
}

// Lengths around the 4-wide blocks and the 16 zeros at each end, against the direct formula.
TEST(DecimateByTwo, MatchesDirectFormulaIncludingEnds) {
  for (int32_t n : {0, 1, 2, 3, 5, 6, 7, 8, 9, 31, 32, 33, 34, 35, 63, 64, 65, 100, 1001}) {
    const std::vector<float> x = test_support::uniform_noise(static_cast<std::size_t>(n), 7u + n);
    const std::vector<float> y = decimate_once(x);
    ASSERT_EQ(y.size(), static_cast<std::size_t>((n + 1) / 2)) << "n " << n;
    for (int64_t j = 0; j < static_cast<int64_t>(y.size()); ++j) {
      // 33 float products and sums of magnitude below 1: a few float ulps of absolute error.
      EXPECT_NEAR(y[j], reference_output(x, j), 1e-6) << "n " << n << " j " << j;
    }
  }
}

TEST(DecimateByTwo, ShortSignals) {
  const HalfbandFilter& f = halfband_filter();
  const std::vector<float> one = decimate_once({0.5f});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0], 0.707119 * 0.5, 1e-6);
  const std::vector<float> two = decimate_once({0.5f, -2.0f});
  ASSERT_EQ(two.size(), 1u);
  EXPECT_NEAR(two[0], sqrt2 * (f.centre * 0.5 + f.odd_taps[16] * -2.0), 1e-6);
  // N = 5: outputs centred on x[0], x[2], x[4], each seeing only the odd samples x[1], x[3].
  const std::vector<float> five = decimate_once({1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  ASSERT_EQ(five.size(), 3u);
  EXPECT_NEAR(five[0], sqrt2 * f.centre, 1e-6);
  EXPECT_EQ(five[1], 0.0f);
  EXPECT_EQ(five[2], 0.0f);
  const std::vector<float> odd_only = decimate_once({0.0f, 0.0f, 0.0f, 1.0f, 0.0f});
  EXPECT_NEAR(odd_only[0], sqrt2 * f.odd_taps[17], 1e-7);
  EXPECT_NEAR(odd_only[1], sqrt2 * f.odd_taps[16], 1e-7);
  EXPECT_NEAR(odd_only[2], sqrt2 * f.odd_taps[15], 1e-7);
}

TEST(DecimateByTwo, EmptySignalStillFlips) {
  DecimationState state;
  decimate_by_two(state);
  EXPECT_EQ(state.length, 0);
  EXPECT_EQ(state.next_output, 1);
  EXPECT_TRUE(state.outputs[0].empty());
}

TEST(DecimateByTwo, CallsAlternateBuffersAndNeverWriteTheirInput) {
  const std::vector<float> input = test_support::uniform_noise(777, 3);
  const std::vector<float> untouched = input;
  DecimationState state;
  state.signal = input.data();
  state.length = static_cast<int32_t>(input.size());
  std::vector<float> previous = input;
  for (int call = 0; call < 3; ++call) {
    const int written = call % 2;
    ASSERT_EQ(state.next_output, written);
    decimate_by_two(state);
    EXPECT_EQ(state.signal, state.outputs[written].data()) << "call " << call;
    EXPECT_EQ(state.next_output, 1 - written);
    const std::vector<float> current(state.signal, state.signal + state.length);
    EXPECT_EQ(current, decimate_once(previous)) << "call " << call;
    previous = current;
  }
  EXPECT_EQ(state.length, (((777 + 1) / 2 + 1) / 2 + 1) / 2);
  EXPECT_EQ(input, untouched);
}

TEST(DecimateByTwo, ConstantGainsSqrt2AwayFromTheEnds) {
  const float a = 0.75f;
  const std::vector<float> y = decimate_once(std::vector<float>(1000, a));
  for (std::size_t j = 16; j + 16 < y.size(); ++j) {
    // The kept taps sum to 1 within float rounding; 33 rounded additions add a few ulps.
    EXPECT_NEAR(y[j], a * sqrt2, 4e-7) << "j " << j;
  }
  // Output 0 loses the 16 odd taps before the start, which hold a quarter of the gain.
  EXPECT_NEAR(y[0], 0.75 * a * sqrt2, 1e-4);
}

// Gain, relative to the nominal sqrt(2), of a cosine at frequency f (cycles per input sample),
// from a least-squares fit of the output's cosine at 2f away from the ends.
double relative_gain(double f) {
  const std::size_t n = 16384;
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(std::cos(two_pi * f * i + 0.3));
  const std::vector<float> y = decimate_once(x);
  double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
  for (std::size_t j = 64; j + 64 < y.size(); ++j) {
    const double c = std::cos(two_pi * 2 * f * j), s = std::sin(two_pi * 2 * f * j);
    cc += c * c;
    ss += s * s;
    cs += c * s;
    yc += y[j] * c;
    ys += y[j] * s;
  }
  const double det = cc * ss - cs * cs;
  const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
  return std::hypot(a, b) / sqrt2;
}

// The ripple peaks at about 0.1883 of the rate with 0.000653 dB.
TEST(DecimateByTwo, PassbandIsFlat) {
  for (double f : {0.01, 0.03, 0.05, 0.08, 0.1, 0.13, 0.15, 0.17, 0.1883, 0.2}) {
    const double db = 20.0 * std::log10(relative_gain(f));
    EXPECT_LE(std::abs(db), 0.00066) << "f " << f;
  }
}

// The first stop-band lobe peaks at about 0.3007 of the rate with 82.496 dB of rejection, the
// worst of the whole band from 0.3 to 0.5.
TEST(DecimateByTwo, StopbandRejectsAliases) {
  for (double f : {0.3, 0.3007, 0.31, 0.33, 0.35, 0.38, 0.4, 0.43, 0.45, 0.47, 0.49}) {
    const double db = 20.0 * std::log10(relative_gain(f));
    EXPECT_LE(db, -82.49) << "f " << f;
  }
}

// Two leading zeros shift every output by one place, so with shifts of one to four places
// each output is computed in different lanes, in the blocks of sixteen and of four, and in
// the scalar tail (lengths below 7 are all scalar): the results must agree bit for bit.
TEST(DecimateByTwo, VectorAndScalarPathsAgreeBitForBit) {
  for (int32_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 31, 32, 33, 35, 63, 100, 101}) {
    const std::vector<float> x = test_support::uniform_noise(static_cast<std::size_t>(n), 100u + n);
    const std::vector<float> y = decimate_once(x);
    for (int shift = 1; shift <= 4; ++shift) {
      std::vector<float> shifted(2 * shift, 0.0f);
      shifted.insert(shifted.end(), x.begin(), x.end());
      const std::vector<float> z = decimate_once(shifted);
      ASSERT_EQ(z.size(), y.size() + shift);
      for (std::size_t j = 0; j < y.size(); ++j) {
        ASSERT_EQ(z[j + shift], y[j]) << "n " << n << " shift " << shift << " j " << j;
      }
    }
  }
}

// The sum exactly as decimate_by_two promises it, one output at a time in single precision:
// centre tap first, then the odd taps in increasing k, then the gain. Any fast path that
// regroups a sum, loses a sample at a block or thread edge, or reads a stale scratch value
// differs from it in some bit.
std::vector<float> scalar_reference(const std::vector<float>& x) {
  const HalfbandFilter& f = halfband_filter();
  const int64_t n = static_cast<int64_t>(x.size());
  std::vector<float> y(static_cast<std::size_t>((n + 1) / 2));
  for (int64_t j = 0; j < static_cast<int64_t>(y.size()); ++j) {
    float acc = f.centre * x[2 * j];
    for (int k = 0; k < 32; ++k) {
      const int64_t i = 2 * j + 2 * k - 31;
      const float sample = i >= 0 && i < n ? x[i] : 0.0f;
      acc = acc + f.odd_taps[k] * sample;
    }
    y[j] = 1.41421354f * acc;
  }
  return y;
}

// Sets VELMORAND_THREADS and the SIMD path for one scope and restores both.
class ThreadsAndPath {
 public:
  ThreadsAndPath(const char* threads, bool portable) {
    if (const char* old = std::getenv("VELMORAND_THREADS")) saved_ = old;
    setenv("VELMORAND_THREADS", threads, 1);
    detail::force_portable_simd(portable);
  }
  ~ThreadsAndPath() {
    detail::force_portable_simd(false);
    if (saved_) {
      setenv("VELMORAND_THREADS", saved_->c_str(), 1);
    } else {
      unsetenv("VELMORAND_THREADS");
    }
  }
  ThreadsAndPath(const ThreadsAndPath&) = delete;
  ThreadsAndPath& operator=(const ThreadsAndPath&) = delete;

 private:
  std::optional<std::string> saved_;
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Empty vectors may have null data, which memcmp must not be given even for zero bytes.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Lengths around the 1024-output blocks, the 2^16 outputs from which threads start, and odd
// chunk sizes (2^20 + 3 samples over 7 threads puts range edges in mid-block), on both SIMD
// paths and with one to many threads.
TEST(DecimateByTwo, BitIdenticalToScalarSumAcrossBlocksThreadsAndSimdPaths) {
  const std::vector<int32_t> lengths = {2046,   2047,   2048,   2049,   2050,   2111,  4095,
                                        4096,   4097,   6145,   131070, 131071, 131072, 131073,
                                        131074, 196607, 1048579};
  std::vector<bool> paths = {true};
  if (avx2_path_available()) paths.push_back(false);
  for (const int32_t n : lengths) {
    const std::vector<float> x = test_support::uniform_noise(static_cast<std::size_t>(n), 500u + n);
    const std::vector<float> expected = scalar_reference(x);
    for (const bool portable : paths) {
      for (const char* threads : {"1", "2", "3", "7", "24"}) {
        ThreadsAndPath setting(threads, portable);
        EXPECT_TRUE(same_bits(decimate_once(x), expected))
            << "n " << n << ", " << (portable ? "portable" : "avx2") << ", " << threads << " threads";
      }
    }
  }
}

TEST(PlanDecimation, ThreadsForLongSignalsOnly) {
  struct Case {
    int64_t n_outputs;
    int32_t n_requested;
    int32_t n_threads;
    int64_t chunk;
  };
  for (const Case& c : {Case{65535, 16, 1, 65535}, Case{65536, 16, 2, 32768}, Case{65536, 1, 1, 65536},
                        Case{98303, 16, 2, 49152}, Case{98304, 16, 3, 32768},
                        Case{1 << 20, 7, 7, 149797}, Case{1 << 20, 0, 1, 1 << 20},
                        Case{1 << 21, 16, 16, 131072}, Case{1 << 21, 100, 24, 87382},
                        Case{0, 16, 1, 0}}) {
    const RangePlan plan = plan_decimation(c.n_outputs, c.n_requested);
    EXPECT_EQ(plan.n_threads, c.n_threads) << c.n_outputs << " outputs, " << c.n_requested << " requested";
    EXPECT_EQ(plan.chunk, c.chunk) << c.n_outputs << " outputs, " << c.n_requested << " requested";
  }
}

// The three steps, with the outputs computed in uneven pieces and out of order, give what one
// decimate_by_two gives, and the state keeps describing the old signal until the last step.
TEST(DecimateInSteps, PiecesInAnyOrderEqualOneCall) {
  for (const int32_t n : {0, 1, 2, 33, 1000, 4097, 70001}) {
    const std::vector<float> x = test_support::uniform_noise(static_cast<std::size_t>(n), 900u + n);
    DecimationState state;
    state.signal = x.data();
    state.length = n;
    const PendingDecimation pending = begin_decimation(state);
    EXPECT_EQ(state.signal, x.data());
    EXPECT_EQ(state.length, n);
    EXPECT_EQ(state.next_output, 0);
    ASSERT_EQ(pending.n_outputs, (n + 1) / 2);
    const int64_t cut1 = pending.n_outputs / 3, cut2 = pending.n_outputs - pending.n_outputs / 7;
    compute_decimation(pending, cut2, pending.n_outputs);
    compute_decimation(pending, 0, cut1);
    compute_decimation(pending, cut1, cut2);
    finish_decimation(state, pending);
    EXPECT_EQ(state.signal, state.outputs[0].data());
    EXPECT_EQ(state.next_output, 1);
    EXPECT_TRUE(same_bits(std::vector<float>(state.signal, state.signal + state.length), decimate_once(x)))
        << "n " << n;
  }
}

}  // namespace
}  // namespace velmorand
