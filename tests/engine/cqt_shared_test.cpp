// compute_cqt_shared_into against one compute_cqt call per request and signal, bit for bit:
// requests whose octaves share frames (a harmonic transform's) and requests that share only
// some (other hops, FFT sizes and pads), on both of its ways of spreading the work (a thread
// per signal, or stages and frames in ranges) and with the input checked for finiteness.
#include "engine/cqt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/block_pipeline.h"
#include "engine/finite_scan.h"
#include "engine/validate.h"
#include "support/random_signal.h"
#include "support/scoped_settings.h"

namespace velmorand {
namespace {

using test_support::ScopedThreads;

CqtParams harmonic(double h, int32_t n_bins, int32_t hop = 512) {
  CqtParams p;
  p.fmin = h * default_fmin;
  p.n_bins = n_bins;
  p.hop = hop;
  return p;
}

// One request's frames of one signal as a write function receives them, each frame counted.
struct Rows {
  std::vector<float> re, im;
  std::vector<int> count;
  int64_t n_frames = 0;
};

FrameSink rows_sink(Rows& rows) {
  FrameSink sink;
  sink.context = &rows;
  sink.write = [](void* context, int32_t bin, int64_t frame, int64_t n, const float* re, const float* im) {
    auto& r = *static_cast<Rows*>(context);
    for (int64_t u = 0; u < n; ++u) {
      const auto i = static_cast<std::size_t>(bin * r.n_frames + frame + u);
      r.re[i] = re[u];
      r.im[i] = im[u];
      ++r.count[i];
    }
  };
  return sink;
}

struct Case {
  const char* name;
  std::vector<CqtParams> requests;
  int64_t n_signals;
  int64_t n_samples;
};

// Signal i's request p through the shared call, in a write function's rows (every frame
// exactly once) for even p and in bin-major planes for odd p, against compute_cqt.
void expect_calls_values(const Case& c, const char* threads) {
  const std::vector<float> x = test_support::uniform_noise(static_cast<std::size_t>(c.n_signals * c.n_samples), 11);
  std::vector<CqtPlan> plans;
  for (const CqtParams& p : c.requests) plans.push_back(plan_cqt_request(p, c.n_samples));
  const auto n_plans = static_cast<int32_t>(plans.size());
  std::vector<Rows> rows(static_cast<std::size_t>(n_plans * c.n_signals));
  std::vector<FrameSink> sinks(rows.size());
  for (int32_t p = 0; p < n_plans; ++p) {
    for (int64_t i = 0; i < c.n_signals; ++i) {
      const auto at = static_cast<std::size_t>(p * c.n_signals + i);
      const int64_t n_frames = plans[static_cast<std::size_t>(p)].n_frames;
      const auto size = static_cast<std::size_t>(c.requests[static_cast<std::size_t>(p)].n_bins * n_frames);
      rows[at] = Rows{std::vector<float>(size, -7.0f), std::vector<float>(size, -7.0f), std::vector<int>(size),
                      n_frames};
      if (p % 2 == 0) {
        sinks[at] = rows_sink(rows[at]);
      } else {
        sinks[at].re = rows[at].re.data();
        sinks[at].im = rows[at].im.data();
        sinks[at].stride = n_frames;
      }
    }
  }
  {
    ScopedThreads v(threads);
    compute_cqt_shared_into(x.data(), c.n_signals, plans.data(), n_plans, sinks.data());
  }
  for (int32_t p = 0; p < n_plans; ++p) {
    for (int64_t i = 0; i < c.n_signals; ++i) {
      const CqtParams& request = c.requests[static_cast<std::size_t>(p)];
      const CqtResult want = compute_cqt(x.data() + i * c.n_samples, c.n_samples, request);
      const Rows& got = rows[static_cast<std::size_t>(p * c.n_signals + i)];
      ASSERT_EQ(got.n_frames, want.n_frames) << c.name;
      EXPECT_EQ(got.re, want.real) << c.name << ", request " << p << ", signal " << i << ", " << threads << " threads";
      EXPECT_EQ(got.im, want.imag) << c.name << ", request " << p << ", signal " << i << ", " << threads << " threads";
      if (p % 2 == 0) {
        EXPECT_EQ(got.count, std::vector<int>(got.re.size(), 1)) << c.name << ", request " << p << ", signal " << i;
      }
    }
  }
}

TEST(ComputeCqtShared, EveryRequestGetsItsOwnCallsValues) {
  CqtParams wide = harmonic(1, 48);
  wide.filter_scale = 2.0;  // twice the FFT size of the others at every stage
  CqtParams reflect = harmonic(2, 36);
  reflect.pad_mode = PadMode::reflect;
  CqtParams fine = harmonic(1, 48, 256);  // another hop at every stage
  CqtParams vqt = harmonic(3, 40);
  vqt.erb_gamma = true;
  CqtParams edge = harmonic(2, 30);
  edge.pad_mode = PadMode::edge;
  CqtParams wrap = harmonic(0.5, 48, 128);
  wrap.pad_mode = PadMode::wrap;
  CqtParams wrap_high = harmonic(3, 48, 128);
  wrap_high.pad_mode = PadMode::wrap;
  CqtParams short_reflect = harmonic(4, 24, 64);  // frames far longer than the signal
  short_reflect.pad_mode = PadMode::reflect;
  const std::vector<Case> cases = {
      // Early decimation differs between the harmonics; one sample short of a whole hop, the
      // harmonics that read only halved stages have one frame more.
      {"harmonics", {harmonic(0.5, 60), harmonic(1, 60), harmonic(2, 60), harmonic(3, 60), harmonic(4, 60),
                     harmonic(5, 60)}, 5, 512 * 20 - 1},
      {"mixed", {harmonic(1, 48), wide, reflect, fine, vqt, edge}, 3, 30001},
      {"odd hop", {harmonic(1, 48, 441), harmonic(2, 48, 441)}, 3, 20000},  // no stage but the input
      {"wrap", {wrap, wrap_high}, 2, 15000},
      {"short", {short_reflect, harmonic(4, 24, 64)}, 3, 300},
      {"empty", {harmonic(1, 24), harmonic(3, 24)}, 2, 0},
      {"many frames", {harmonic(0.5, 48, 32), harmonic(1, 48, 32), harmonic(3, 48, 32)}, 2, 66150},
  };
  // One thread per signal (more signals than threads), and stages and frames in ranges.
  for (const Case& c : cases) {
    for (const char* threads : {"1", "2", "16"}) expect_calls_values(c, threads);
  }
}

// With require_finite, a bad sample in any signal fails the call on both ways of spreading the
// work, wherever it lies: at the very start and end of the batch, at a signal's first and last
// sample, inside a range of the checks. Every request checks, so the first plan's flag alone
// must not decide.
TEST(ComputeCqtShared, RequireFiniteFindsABadSampleInAnySignal) {
  const int64_t n_signals = 4, n = 40000;
  const std::vector<float> clean = test_support::uniform_noise(static_cast<std::size_t>(n_signals * n), 3);
  std::vector<CqtPlan> plans;
  for (double h : {1.0, 3.0}) {
    CqtParams p = harmonic(h, 48);
    p.require_finite = h > 1.0;
    plans.push_back(plan_cqt_request(p, n));
  }
  std::vector<std::vector<float>> out(static_cast<std::size_t>(2 * n_signals));
  std::vector<FrameSink> sinks(out.size());
  for (std::size_t s = 0; s < out.size(); ++s) {
    const int64_t n_frames = plans[s / n_signals].n_frames;
    out[s].assign(static_cast<std::size_t>(2 * 48 * n_frames), 0.0f);
    sinks[s].re = out[s].data();
    sinks[s].im = out[s].data() + 48 * n_frames;
    sinks[s].stride = n_frames;
  }
  for (const char* threads : {"2", "16"}) {
    ScopedThreads v(threads);
    EXPECT_NO_THROW(compute_cqt_shared_into(clean.data(), n_signals, plans.data(), 2, sinks.data())) << threads;
    for (int64_t at : {int64_t{0}, n - 1, n, 2 * n + 20000, 2 * n + 16384, n_signals * n - 1}) {
      std::vector<float> bad = clean;
      bad[static_cast<std::size_t>(at)] = at % 2 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                                      : std::numeric_limits<float>::infinity();
      EXPECT_THROW(compute_cqt_shared_into(bad.data(), n_signals, plans.data(), 2, sinks.data()), NonFiniteSignal)
          << "bad at " << at << ", " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace velmorand
