#include "engine/cqt.h"
#include "engine/finite_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/cpu_dispatch.h"
#include "engine/decimate.h"
#include "engine/filter_bank.h"
#include "engine/frame_dispatch.h"
#include "engine/kernel_cache.h"
#include "engine/block_pipeline.h"
#include "engine/octave_plan.h"
#include "support/random_signal.h"
#include "support/scoped_settings.h"
#include "support/decimation_reference.h"

namespace velmorand {

using test_support::DecimationState;
using test_support::begin_decimation;
using test_support::decimate_by_two;
using test_support::finish_decimation;
using test_support::plan_decimation;

using test_support::ScopedThreads;
namespace {

constexpr double two_pi = 6.283185307179586;

struct Request {
  const char* name;
  double sr;
  int32_t hop;
  int32_t n_bins;
  int32_t bins_per_octave;
  double sparsity;
  int32_t n_samples;
  int32_t n_frames;  // expected
};

CqtParams params_of(const Request& q) {
  CqtParams p;
  p.sr = q.sr;
  p.hop = q.hop;
  p.fmin = 0;
  p.n_bins = q.n_bins;
  p.bins_per_octave = q.bins_per_octave;
  p.filter_scale = 1.0;
  p.sparsity = q.sparsity;
  return p;
}

std::complex<double> coefficient(const CqtResult& r, int32_t k, int32_t t) {
  const std::size_t i = static_cast<std::size_t>(k) * r.n_frames + t;
  return {r.real[i], r.imag[i]};
}

// The transform without any of the engine's machinery: bin k correlates the signal, at the
// input rate and in double precision, with its periodic Hann window of N taps at times
// floor(-L/2) .. floor(L/2) - 1 times e^(+i 2 pi f tau / sr), taken at t * hop - tau, and
// scaled by sqrt(L) / (sum of the window), L = sr / (f alpha). For a cosine of amplitude A at
// f this gives A sqrt(L) / 2 with the cosine's phase at the frame centre.
class ReferenceBin {
 public:
  ReferenceBin(double sr, double freq, double alpha) {
    length_ = sr / (freq * alpha);
    first_tau_ = static_cast<int64_t>(std::floor(-0.5 * length_));
    const int64_t n_taps = static_cast<int64_t>(std::floor(0.5 * length_)) - first_tau_;
    double window_sum = 0;
    for (int64_t i = 0; i < n_taps; ++i) {
      const double w = 0.5 - 0.5 * std::cos(two_pi * static_cast<double>(i) / static_cast<double>(n_taps));
      window_sum += w;
      taps_.push_back(w * std::polar(1.0, two_pi * freq * static_cast<double>(first_tau_ + i) / sr));
    }
    scale_ = std::sqrt(length_) / window_sum;
  }
  std::complex<double> at(const std::vector<float>& x, int64_t centre) const {
    std::complex<double> acc = 0;
    for (std::size_t i = 0; i < taps_.size(); ++i) {
      const int64_t s = centre - (first_tau_ + static_cast<int64_t>(i));
      if (s >= 0 && s < static_cast<int64_t>(x.size())) acc += taps_[i] * static_cast<double>(x[s]);
    }
    return acc * scale_;
  }
  double length() const { return length_; }

 private:
  double length_;
  int64_t first_tau_;
  double scale_;
  std::vector<std::complex<double>> taps_;
};

// How many times the signal has been halved when bin k is analysed: its octave's stage.
std::vector<int32_t> halvings_per_bin(const CqtParams& p, const FilterBank&) {
  const OctavePlan plan = plan_octaves(p);
  std::vector<int32_t> halvings(static_cast<std::size_t>(p.n_bins));
  for (const OctaveLayout& octave : plan.octaves) {
    for (int32_t k = octave.lo; k < octave.hi; ++k) halvings[static_cast<std::size_t>(k)] = octave.stage;
  }
  return halvings;
}

// Whole requests of every shape, white noise in, compared bin by bin with the reference. The
// signals run over several lengths of the longest filter, so that most frames see no edge.
const Request reference_requests[] = {
    {"84 bins, the road of one request", 22050, 512, 84, 12, 0.01, 44100, 87},
    {"44100 Hz, one early decimation", 44100, 512, 84, 12, 0.01, 88200, 173},
    {"36 bins, four early decimations", 22050, 512, 36, 12, 0.01, 44100, 87},
    {"80 bins, a lowest octave of 8", 22050, 512, 80, 12, 0.01, 44100, 87},
    {"5 bins, one octave", 22050, 512, 5, 12, 0.01, 44100, 87},
    {"odd hop 441, nothing decimated, nothing dropped", 22050, 441, 48, 12, 0.0, 22050, 51},
    {"odd hop 441", 22050, 441, 48, 12, 0.01, 22050, 51},
    {"hop 6, then hop 3 twice on one signal", 22050, 6, 36, 12, 0.01, 44100, 7351},
    {"24 bins per octave", 22050, 256, 72, 24, 0.01, 88200, 345},
};

// The tolerance, per bin, on the rms over all frames of |compute_cqt - reference|, relative to
// the rms of the reference, has three parts:
// - A bin analysed after d halvings uses a Hann of N' = L / 2^d taps laid on that rate's grid,
//   whose centre sits half a sample of that rate (2^(d-1) input samples) from the reference's.
//   Two unit-sum Hann windows of N' taps shifted by D samples differ, in rms over white noise,
//   by about D * 2 pi / (sqrt(3) N') = 1.81 / N' for D = 1/2: 1.9 % for the shortest filter of
//   an octave at 12 bins per octave (N' = 97), none without halving.
// - The kernel drops spectrum bins holding less than the sparsity share of each row's
//   magnitude; white noise sees about that share in rms (0.9 % measured at 0.01).
// - The kernel keeps only non-negative frequencies; the window's spectrum beyond zero
//   frequency, 1 / alpha bandwidths away, and float rounding come to about 1e-4.
// The half-band filter's ripple (7.5e-5) and aliasing (below -82 dB) are far smaller.
// The sum of the first two times 1.5 (the spread of a rms over some 44 noisy frames), plus
// 3e-4, still fails a misplaced frame, a wrong octave factor or a bin in the wrong row by
// tens of percent.
double tolerance(double sparsity, double length, int32_t halvings) {
  const double shift = halvings > 0 ? 1.81 / (length / std::ldexp(1.0, halvings)) : 0.0;
  return 1.5 * (shift + sparsity) + 3e-4;
}

TEST(ComputeCqt, MatchesDirectCorrelationAtTheInputRate) {
  for (const Request& q : reference_requests) {
    const CqtParams p = params_of(q);
    const std::vector<float> x = test_support::uniform_noise(static_cast<std::size_t>(q.n_samples), 17);
    const CqtResult r = compute_cqt(x.data(), q.n_samples, p);
    ASSERT_EQ(r.n_bins, q.n_bins) << q.name;
    ASSERT_EQ(r.n_frames, q.n_frames) << q.name;
    ASSERT_EQ(r.real.size(), static_cast<std::size_t>(q.n_bins) * q.n_frames) << q.name;
    ASSERT_EQ(r.imag.size(), r.real.size()) << q.name;
    const FilterBank bank = design_filter_bank(p);
    const std::vector<int32_t> halvings = halvings_per_bin(p, bank);
    for (int32_t k = 0; k < q.n_bins; ++k) {
      const ReferenceBin ref(q.sr, bank.freqs[k], bank.alphas[k]);
      double sum_ref = 0, sum_err = 0;
      // A hundred frames or so per bin keep the slow reference quick.
      const int32_t frame_step = std::max(1, r.n_frames / 100);
      for (int32_t t = 0; t < r.n_frames; t += frame_step) {
        const std::complex<double> expected = ref.at(x, int64_t{t} * q.hop);
        sum_ref += std::norm(expected);
        sum_err += std::norm(coefficient(r, k, t) - expected);
      }
      const double relative = std::sqrt(sum_err / sum_ref);
      EXPECT_LE(relative, tolerance(q.sparsity, ref.length(), halvings[k]))
          << q.name << ": bin " << k << " after " << halvings[k] << " halvings";
    }
  }
}

// A cosine of amplitude A at a bin's centre frequency, in frames whose filter lies inside the
// signal: |X| = A sqrt(L) / 2 with L at the input rate, phase 2 pi f t hop / sr + phi.
// With nothing dropped from the kernels, what is left in the magnitude is the half-band
// filter's ripple, summed over the halvings a bin went through (1.2e-4 at most over every bin
// of these requests, 1.4e-6 without halving), and float rounding in the phase (1.2e-6 rad).
// Dropping 1 % of each kernel row's magnitude lets some of the rectangular frame's leakage of
// the tone through the missing bins: over every bin, up to 6.3e-4 in magnitude and 3.7e-4 rad
// at 12 bins per octave, 8.5e-4 and 6.3e-4 rad at 36. A frame centred one input sample off
// would turn the phase of bin 0 by 9e-3 rad, and of the top bins by about 1 rad.
TEST(ComputeCqt, CosineAtACentreFrequencyGivesItsAmplitudeAndPhase) {
  struct Case {
    Request request;
    std::vector<int32_t> bins;
    double magnitude_tolerance, phase_tolerance;
  };
  const Case cases[] = {
      {{"no early decimation", 22050, 512, 84, 12, 0.01, 88200, 0}, {0, 11, 12, 40, 71, 72, 83}, 1e-3, 1e-3},
      {{"no early decimation, nothing dropped", 22050, 512, 84, 12, 0.0, 88200, 0}, {0, 11, 40, 72, 83}, 2e-4, 1e-5},
      {{"one early decimation", 44100, 512, 84, 12, 0.01, 88200, 0}, {0, 30, 83}, 1e-3, 1e-3},
      {{"one early decimation, nothing dropped", 44100, 512, 84, 12, 0.0, 88200, 0}, {0, 30, 83}, 2e-4, 1e-5},
      {{"four early decimations", 22050, 512, 36, 12, 0.01, 88200, 0}, {0, 20, 35}, 1e-3, 1e-3},
      {{"four early decimations, nothing dropped", 22050, 512, 36, 12, 0.0, 88200, 0}, {0, 20, 35}, 2e-4, 1e-5},
      {{"odd hop", 22050, 441, 48, 12, 0.01, 88200, 0}, {0, 13, 47}, 1e-3, 1e-3},
      {{"odd hop, nothing dropped", 22050, 441, 48, 12, 0.0, 88200, 0}, {0, 13, 47}, 1e-5, 1e-5},
      {{"36 per octave", 22050, 256, 72, 36, 0.01, 88200, 0}, {0, 36, 71}, 1e-3, 1e-3},
  };
  const double amplitude = 0.6, phi = 0.7;
  for (const Case& c : cases) {
    const CqtParams p = params_of(c.request);
    const FilterBank bank = design_filter_bank(p);
    for (int32_t k : c.bins) {
      const double f = bank.freqs[k];
      std::vector<float> x(static_cast<std::size_t>(c.request.n_samples));
      for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<float>(amplitude * std::cos(two_pi * f * static_cast<double>(i) / p.sr + phi));
      }
      const CqtResult r = compute_cqt(x.data(), c.request.n_samples, p);
      const double length = filter_lengths(&bank.freqs[k], &bank.alphas[k], 1, p.sr, 1.0)[0];
      int32_t n_checked = 0;
      for (int32_t t = 0; t < r.n_frames; ++t) {
        const double centre = static_cast<double>(t) * p.hop;
        if (centre < length || centre + length > c.request.n_samples) continue;
        const std::complex<double> X = coefficient(r, k, t);
        EXPECT_NEAR(std::abs(X) / (amplitude * std::sqrt(length) / 2), 1.0, c.magnitude_tolerance)
            << c.request.name << ": bin " << k << " frame " << t;
        const double phase = std::remainder(std::arg(X) - (two_pi * f * centre / p.sr + phi), two_pi);
        EXPECT_NEAR(phase, 0.0, c.phase_tolerance) << c.request.name << ": bin " << k << " frame " << t;
        ++n_checked;
      }
      EXPECT_GE(n_checked, 10) << c.request.name << ": bin " << k;
    }
  }
}

TEST(ComputeCqt, EmptySignalGivesOneFrameOfZeros) {
  for (int32_t n_bins : {2, 5, 84}) {
    CqtParams p;
    p.n_bins = n_bins;
    const CqtResult r = compute_cqt(nullptr, 0, p);
    EXPECT_EQ(r.n_bins, n_bins);
    ASSERT_EQ(r.n_frames, 1);
    EXPECT_EQ(r.real, std::vector<float>(static_cast<std::size_t>(n_bins), 0.0f));
    EXPECT_EQ(r.imag, std::vector<float>(static_cast<std::size_t>(n_bins), 0.0f));
  }
}

TEST(ComputeCqt, RejectsRequestsBeforeAnyWork) {
  CqtParams p;
  p.n_bins = -1;
  try {
    compute_cqt(nullptr, 0, p);
    FAIL() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector");
  }
  p.n_bins = 84;
  p.hop = 0;
  EXPECT_THROW(compute_cqt(nullptr, 0, p), std::invalid_argument);
}

TEST(ComputeCqt, RepeatedCallBuildsNoKernelAndIsBitIdentical) {
  CqtParams p;
  p.sr = 19999.5;  // a rate no other test uses, so the first call builds
  p.hop = 128;
  const std::vector<float> x = test_support::uniform_noise(30000, 5);
  const int64_t before = kernel_cache_size();
  const CqtResult first = compute_cqt(x.data(), static_cast<int64_t>(x.size()), p);
  const int64_t after_first = kernel_cache_size();
  EXPECT_LE(after_first - before, 7);
  const CqtResult second = compute_cqt(x.data(), static_cast<int64_t>(x.size()), p);
  EXPECT_EQ(kernel_cache_size(), after_first);
  EXPECT_EQ(first.real, second.real);
  EXPECT_EQ(first.imag, second.imag);
}

// Hop 32 over four seconds: every octave has 2757 frames, enough for five workers.
TEST(ComputeCqt, ThreadCountDoesNotChangeTheResult) {
  CqtParams p;
  p.hop = 32;
  const std::vector<float> x = test_support::uniform_noise(88200, 8);
  CqtResult one;
  {
    ScopedThreads v("1");
    one = compute_cqt(x.data(), static_cast<int64_t>(x.size()), p);
  }
  ASSERT_EQ(one.n_frames, 2757);
  for (const char* threads : {"2", "3", "8", "24"}) {
    ScopedThreads v(threads);
    const CqtResult many = compute_cqt(x.data(), static_cast<int64_t>(x.size()), p);
    EXPECT_EQ(many.real, one.real) << threads << " threads";
    EXPECT_EQ(many.imag, one.imag) << threads << " threads";
  }
}

// With require_finite, one bad sample anywhere fails the call, on one thread and on many: at
// either end, on a boundary between two ranges' shares, in a lead-in that two ranges read, and
// in the gaps that a hop far longer than any filter leaves unread. A finite signal gives the
// very values of a call that does not check.
TEST(ComputeCqt, RequireFiniteFindsEveryBadSampleAndChangesNoValue) {
  const std::vector<float> clean = test_support::uniform_noise(88200, 9);
  const int64_t n = static_cast<int64_t>(clean.size());
  struct Case {
    int32_t hop;
    int32_t n_bins;
    double fmin;
  };
  // Hop 32: 2757 frames, ranges of a few hundred frames. Hop 40000 at 2 kHz: frames centred
  // on samples 0, 40000 and 80000 read a few hundred samples each, the rest is never read.
  for (const Case c : {Case{32, 84, 0.0}, Case{40000, 12, 2000.0}}) {
    CqtParams p;
    p.hop = c.hop;
    p.n_bins = c.n_bins;
    p.fmin = c.fmin;
    CqtResult plain;
    {
      ScopedThreads v("1");
      plain = compute_cqt(clean.data(), n, p);
    }
    p.require_finite = true;
    for (const char* threads : {"1", "7"}) {
      ScopedThreads v(threads);
      const CqtResult checked = compute_cqt(clean.data(), n, p);
      EXPECT_EQ(checked.real, plain.real) << threads;
      EXPECT_EQ(checked.imag, plain.imag) << threads;
      // Where the first range ends for hop 32 on 7 threads: 3 units of 99 frames.
      const int64_t chunk = int64_t{c.hop} * 297;
      for (int64_t at : {int64_t{0}, chunk - 1, chunk, chunk + 5, n / 2 + 20000, n - 1}) {
        std::vector<float> bad = clean;
        bad[static_cast<std::size_t>(at % n)] = at % 2 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                                            : -std::numeric_limits<float>::infinity();
        EXPECT_THROW(compute_cqt(bad.data(), n, p), NonFiniteSignal)
            << "hop " << c.hop << ", bad at " << at % n << ", " << threads << " threads";
      }
    }
  }
}

// A call runs on no more threads than it may use, however many workers earlier calls left in
// the pool: the frames of a two-thread call are written from two threads at most.
TEST(ComputeCqt, CallUsesNoMoreThreadsThanItsCount) {
  CqtParams p;
  p.hop = 32;
  const std::vector<float> x = test_support::uniform_noise(88200, 8);
  const int64_t n = static_cast<int64_t>(x.size());
  {
    ScopedThreads v("16");
    compute_cqt(x.data(), n, p);  // the pool now holds fifteen workers
  }
  struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> threads;
  } seen;
  FrameSink sink;
  sink.context = &seen;
  sink.write = [](void* context, int32_t, int64_t, int64_t, const float*, const float*) {
    Seen& s = *static_cast<Seen*>(context);
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.threads.insert(std::this_thread::get_id());
  };
  for (const char* threads : {"2", "3"}) {
    ScopedThreads v(threads);
    for (int round = 0; round < 5; ++round) {
      seen.threads.clear();
      compute_cqt_into(x.data(), n, p, sink);
      EXPECT_LE(seen.threads.size(), static_cast<std::size_t>(std::atoi(threads))) << threads << " threads";
      EXPECT_GE(seen.threads.size(), std::size_t{1});
    }
  }
}

// A long signal at 36 bins per octave: its decimations (2^17 outputs and more) run on workers,
// as do the frames of every octave, and the 1 / sqrt(length) scaling comes with the copy-out.
// Neither the thread count nor the SIMD path may change a bit.
TEST(ComputeCqt, LongSignalIsBitIdenticalOverThreadsAndSimdPaths) {
  CqtParams p;
  p.hop = 64;
  p.n_bins = 144;
  p.bins_per_octave = 36;
  const std::vector<float> x = test_support::uniform_noise((1 << 18) + 37, 9);
  // Three early decimations, the first of 131091 outputs, leave 32773 samples at hop 8 for the
  // top octave: 4097 frames.
  ASSERT_GE(plan_decimation((x.size() + 1) / 2, 5).n_threads, 2);
  ASSERT_GE(plan_dispatch(4097, 5).n_threads, 2);
  CqtResult one;
  {
    ScopedThreads v("1");
    one = compute_cqt(x.data(), static_cast<int64_t>(x.size()), p);
  }
  ASSERT_EQ(one.n_frames, 4097);
  std::vector<bool> portable = {true};
  if (avx2_path_available()) portable.push_back(false);
  for (const bool use_portable : portable) {
    detail::force_portable_simd(use_portable);
    for (const char* threads : {"1", "2", "5", "16"}) {
      ScopedThreads v(threads);
      const CqtResult many = compute_cqt(x.data(), static_cast<int64_t>(x.size()), p);
      EXPECT_EQ(0, std::memcmp(many.real.data(), one.real.data(), one.real.size() * sizeof(float)))
          << threads << " threads, " << (use_portable ? "portable" : "avx2");
      EXPECT_EQ(0, std::memcmp(many.imag.data(), one.imag.data(), one.imag.size() * sizeof(float)))
          << threads << " threads, " << (use_portable ? "portable" : "avx2");
    }
  }
  detail::force_portable_simd(false);
}

}  // namespace
}  // namespace velmorand

namespace velmorand {
namespace {

// numpy.pad's meaning of each mode, built the way numpy builds it: the pad grows in passes,
// each copying at most what the array holds so far (reflect: without its edge sample).
std::vector<double> padded_signal(const std::vector<float>& x, int64_t pad, PadMode mode) {
  std::vector<double> y(x.begin(), x.end());
  const auto n = static_cast<int64_t>(x.size());
  if (mode == PadMode::constant || n == 0) {
    y.insert(y.begin(), static_cast<std::size_t>(pad), 0.0);
    y.insert(y.end(), static_cast<std::size_t>(pad), 0.0);
    return y;
  }
  if (mode == PadMode::edge) {
    y.insert(y.begin(), static_cast<std::size_t>(pad), x.front());
    y.insert(y.end(), static_cast<std::size_t>(pad), x.back());
    return y;
  }
  int64_t left = pad, right = pad;
  while (left > 0 || right > 0) {
    const std::vector<double> cur = y;
    const auto m = static_cast<int64_t>(cur.size());
    const int64_t chunk = mode == PadMode::reflect ? std::max<int64_t>(m - 1, 1) : m;
    const int64_t nl = std::min(left, chunk), nr = std::min(right, chunk);
    std::vector<double> front, back;
    for (int64_t i = nl; i >= 1; --i) {
      front.push_back(mode == PadMode::reflect ? cur[static_cast<std::size_t>(m == 1 ? 0 : i)]
                                               : cur[static_cast<std::size_t>(m - i)]);
    }
    for (int64_t i = 1; i <= nr; ++i) {
      back.push_back(mode == PadMode::reflect ? cur[static_cast<std::size_t>(m == 1 ? 0 : m - 1 - i)]
                                              : cur[static_cast<std::size_t>(i - 1)]);
    }
    y.insert(y.begin(), front.begin(), front.end());
    y.insert(y.end(), back.begin(), back.end());
    left -= nl;
    right -= nr;
  }
  return y;
}

// Every octave's frames, from its stage's signal padded as numpy pads it, through a
// double-precision DFT at the kernel's columns: compute_cqt's pad modes must agree to float
// rounding (the engine's FFT is single precision: 1e-4 of each bin's largest value covers
// its error with a wide margin, and 1e-6 the bins of a 5-sample signal that hold only rounding
// noise, while a wrong pad changes the edge frames by their whole size, near 0.1 here).
TEST(ComputeCqt, PadModesMatchAPaddedReference) {
  CqtParams p;
  p.sr = 8000;
  p.hop = 64;
  p.n_bins = 36;
  p.bins_per_octave = 12;
  for (const int32_t n_samples : {3001, 5}) {
    const std::vector<float> x = test_support::uniform_noise(static_cast<std::size_t>(n_samples), 21);
    for (const PadMode mode : {PadMode::constant, PadMode::edge, PadMode::reflect, PadMode::wrap}) {
      SCOPED_TRACE(std::to_string(n_samples) + " samples, pad " + std::to_string(static_cast<int>(mode)));
      p.pad_mode = mode;
      const CqtResult got = compute_cqt(x.data(), n_samples, p);
      OctavePlan plan = plan_octaves(p);
      attach_octave_kernels(plan, p);
      const std::vector<float> scales = output_bin_scales(plan.bank, p, plan.base_sr);
      std::vector<float> stage = x;
      int32_t at_stage = 0;
      for (const OctaveLayout& octave : plan.octaves) {
        for (; at_stage < octave.stage; ++at_stage) {
          DecimationState d;
          d.signal = stage.data();
          d.length = static_cast<int32_t>(stage.size());
          decimate_by_two(d);
          stage.assign(d.signal, d.signal + d.length);
        }
        const OctaveKernel& k = *octave.kernel;
        const int64_t half = k.n_fft / 2;
        const std::vector<double> y = padded_signal(stage, half, mode);
        for (int32_t r = 0; r < k.n_rows; ++r) {
          const int32_t bin = octave.lo + r;
          std::vector<std::complex<double>> want(static_cast<std::size_t>(got.n_frames));
          double peak = 0;
          for (int32_t t = 0; t < got.n_frames; ++t) {
            std::complex<double> acc = 0;
            for (int32_t e = k.row_offsets[r]; e < k.row_offsets[r + 1]; ++e) {
              std::complex<double> bin_value = 0;
              for (int64_t i = 0; i < k.n_fft; ++i) {
                const double v = y[static_cast<std::size_t>(int64_t{t} * octave.hop + i)];
                bin_value += v * std::polar(1.0, -two_pi * static_cast<double>(k.columns[e]) *
                                                     static_cast<double>(i) / static_cast<double>(k.n_fft));
              }
              acc += std::complex<double>(k.values[e]) * bin_value;
            }
            want[static_cast<std::size_t>(t)] = acc * static_cast<double>(scales[bin]);
            peak = std::max(peak, std::abs(want[static_cast<std::size_t>(t)]));
          }
          for (int32_t t = 0; t < got.n_frames; ++t) {
            ASSERT_NEAR(std::abs(coefficient(got, bin, t) - want[static_cast<std::size_t>(t)]), 0.0,
                        1e-4 * peak + 1e-6)
                << "bin " << bin << ", frame " << t;
          }
        }
      }
    }
  }
}

// The pad modes differ where the frames reach past the ends, and only there.
TEST(ComputeCqt, PadModesChangeOnlyTheEdgeFrames) {
  CqtParams p;
  p.hop = 512;
  const std::vector<float> x = test_support::uniform_noise(100000, 2);
  const CqtResult zero = compute_cqt(x.data(), 100000, p);
  for (const PadMode mode : {PadMode::edge, PadMode::reflect, PadMode::wrap}) {
    p.pad_mode = mode;
    const CqtResult other = compute_cqt(x.data(), 100000, p);
    ASSERT_EQ(other.n_frames, zero.n_frames);
    // Bin 0's filter (the longest) reaches about 11500 samples: 12 frames each side.
    EXPECT_NE(coefficient(other, 0, 0), coefficient(zero, 0, 0)) << static_cast<int>(mode);
    EXPECT_NE(coefficient(other, 0, zero.n_frames - 1), coefficient(zero, 0, zero.n_frames - 1));
    for (int32_t t = 20; t < zero.n_frames - 20; ++t) {
      ASSERT_EQ(coefficient(other, 0, t), coefficient(zero, 0, t)) << "frame " << t;
    }
  }
}

}  // namespace
}  // namespace velmorand

namespace velmorand {
namespace {

// The caller's storage gets compute_cqt's values, bit for bit, whichever form it takes and
// however the frames are spread over threads.
TEST(ComputeCqtInto, EverySinkGetsTheResult) {
  CqtParams p;
  p.hop = 128;
  const std::vector<float> x = test_support::uniform_noise(150001, 6);
  const CqtResult want = compute_cqt(x.data(), 150001, p);
  const int64_t n_frames = cqt_frame_count(p, 150001);
  ASSERT_EQ(n_frames, want.n_frames);
  for (const char* threads : {"1", "5"}) {
    ScopedThreads v(threads);
    // Interleaved complex, as a complex64 array holds it.
    std::vector<float> interleaved(static_cast<std::size_t>(2 * p.n_bins * n_frames), -1.0f);
    FrameSink sink;
    sink.re = interleaved.data();
    sink.im = interleaved.data() + 1;
    sink.stride = 2 * n_frames;
    sink.step = 2;
    compute_cqt_into(x.data(), 150001, p, sink);
    for (std::size_t i = 0; i < want.real.size(); ++i) {
      ASSERT_EQ(interleaved[2 * i], want.real[i]) << i;
      ASSERT_EQ(interleaved[2 * i + 1], want.imag[i]) << i;
    }
    // Rows of frames handed to a function, each frame exactly once.
    struct Rows {
      std::vector<float> re, im;
      std::vector<int> count;
      int64_t n_frames;
    } rows{std::vector<float>(want.real.size()), std::vector<float>(want.real.size()),
           std::vector<int>(want.real.size()), n_frames};
    FrameSink writer;
    writer.context = &rows;
    writer.write = [](void* context, int32_t bin, int64_t frame, int64_t n, const float* re, const float* im) {
      auto& r = *static_cast<Rows*>(context);
      for (int64_t u = 0; u < n; ++u) {
        const std::size_t i = static_cast<std::size_t>(bin * r.n_frames + frame + u);
        r.re[i] = re[u];
        r.im[i] = im[u];
        ++r.count[i];  // distinct frames only, so no two threads touch one element
      }
    };
    compute_cqt_into(x.data(), 150001, p, writer);
    EXPECT_EQ(rows.re, want.real) << threads;
    EXPECT_EQ(rows.im, want.imag) << threads;
    EXPECT_EQ(rows.count, std::vector<int>(want.real.size(), 1)) << threads;
  }
}

}  // namespace
}  // namespace velmorand
