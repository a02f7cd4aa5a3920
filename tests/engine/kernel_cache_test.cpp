#include "engine/kernel_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/cqt.h"
#include "engine/filter_bank.h"
#include "engine/octave_plan.h"

namespace velmorand {
namespace {

// The kernels of one request, fetched octave by octave from the request's octave plan: early
// decimation first, then from the top octave down, halving the rate while the hop is even.
struct RequestKernels {
  std::vector<KernelKey> keys;
  std::vector<std::shared_ptr<const OctaveKernel>> kernels;
};

RequestKernels fetch_request_kernels(const CqtParams& p) {
  const OctavePlan plan = plan_octaves(p);
  RequestKernels out;
  for (const OctaveLayout& octave : plan.octaves) {
    KernelKey key = octave_kernel_key(plan.bank, p, octave.lo, octave.hi, octave.sr, plan.base_sr);
    out.kernels.push_back(get_octave_kernel(key));
    out.keys.push_back(std::move(key));
  }
  return out;
}

CqtParams request(double sr, int32_t hop, int32_t n_bins = 84, int32_t bins_per_octave = 12) {
  CqtParams p;
  p.sr = sr;
  p.hop = hop;
  p.n_bins = n_bins;
  p.bins_per_octave = bins_per_octave;
  return p;
}

// A sample rate that no earlier lookup in this process has used, so the kernels it needs are
// certainly missing (also under --gtest_repeat, and whatever other tests have cached).
double fresh_rate(double around) {
  static int n_calls = 0;
  return around + 0.125 * ++n_calls;
}

bool same_kernel(const OctaveKernel& a, const OctaveKernel& b) {
  return a.n_rows == b.n_rows && a.n_fft == b.n_fft && a.row_offsets == b.row_offsets &&
         a.columns == b.columns && a.values == b.values;
}

KernelKey small_key() {
  KernelKey key;
  key.octave_sr = 22050;
  key.base_sr = 22050;
  key.n_rows = 2;
  key.sparsity = 0.01;
  key.window_kind = 0;
  key.window_param = 0;
  key.norm = 1;
  key.freqs = {2093.0, 3951.0};
  key.lengths = {180.5, 96.5};
  return key;
}

TEST(KernelKey, ComparesFieldByFieldInOrder) {
  const KernelKey base = small_key();
  constexpr std::size_t n_fields = 9;
  std::vector<KernelKey> larger(n_fields, base);
  larger[0].octave_sr = 22050.000000000004;
  larger[1].base_sr = 44100;
  larger[2].n_rows = 3;
  larger[3].sparsity = 0.010000000000000002;
  larger[4].window_kind = 1;
  larger[5].window_param = 0.5;
  larger[6].norm = 2;
  larger[7].freqs[1] = 3951.0000000000005;
  larger[8].lengths[0] = 180.50000000000003;
  for (std::size_t i = 0; i < n_fields; ++i) {
    EXPECT_TRUE(base < larger[i]) << "field " << i;
    EXPECT_FALSE(larger[i] < base) << "field " << i;
    // An earlier field decides before any later one.
    for (std::size_t j = i + 1; j < n_fields; ++j) {
      KernelKey earlier_smaller = larger[j];
      if (i == 0) earlier_smaller.octave_sr = 22049;
      if (i == 1) earlier_smaller.base_sr = 22049;
      if (i == 2) earlier_smaller.n_rows = 1;
      if (i == 3) earlier_smaller.sparsity = 0.005;
      if (i == 4) earlier_smaller.window_kind = -1;
      if (i == 5) earlier_smaller.window_param = -1;
      if (i == 6) earlier_smaller.norm = 0;
      if (i == 7) earlier_smaller.freqs[0] = 2092;
      EXPECT_TRUE(earlier_smaller < base) << "fields " << i << ", " << j;
    }
  }
  // A shorter vector that is a prefix of the other is the smaller.
  KernelKey shorter = base;
  shorter.lengths.pop_back();
  EXPECT_TRUE(shorter < base);
  EXPECT_FALSE(base < shorter);
  EXPECT_FALSE(base < base);
}

TEST(KernelCache, RepeatedRequestBuildsNothing) {
  const double sr = fresh_rate(12345.0);
  const CqtParams p = request(sr, 441);
  const int64_t before = kernel_cache_size();
  const RequestKernels first = fetch_request_kernels(p);
  EXPECT_EQ(kernel_cache_size(), before + 7);
  const RequestKernels second = fetch_request_kernels(p);
  EXPECT_EQ(kernel_cache_size(), before + 7);
  EXPECT_EQ(first.kernels, second.kernels);

  // What is served is the kernel of that key.
  const FilterBank bank = design_filter_bank(p);
  ASSERT_EQ(first.keys[3].freqs, std::vector<double>(&bank.freqs[36], &bank.freqs[48]));
  const OctaveKernel direct = build_octave_kernel(&bank.freqs[36], &bank.alphas[36], 12, sr, sr, 1.0,
                                                  0.01);
  EXPECT_TRUE(same_kernel(*first.kernels[3], direct));
}

TEST(KernelCache, EveryOptionSeparatesKernels) {
  struct Case {
    const char* name;
    CqtParams params;
  };
  const double sr = fresh_rate(16000);
  std::vector<Case> cases;
  const auto add = [&](const char* name, auto&& change) {
    CqtParams p = request(sr, 512);
    change(p);
    cases.push_back({name, p});
  };
  add("filter_scale", [](CqtParams& p) { p.filter_scale = 1.5; });
  add("sparsity", [](CqtParams& p) { p.sparsity = 0.02; });
  add("gamma", [](CqtParams& p) { p.gamma = 3.0; });
  add("erb_gamma", [](CqtParams& p) { p.erb_gamma = true; });
  add("window hamming", [](CqtParams& p) { p.window.kind = WindowKind::hamming; });
  add("window kaiser 4", [](CqtParams& p) { p.window = {WindowKind::kaiser, 4.0}; });
  add("window kaiser 6", [](CqtParams& p) { p.window = {WindowKind::kaiser, 6.0}; });
  add("window tukey", [](CqtParams& p) { p.window = {WindowKind::tukey, 0.5}; });
  add("norm 2", [](CqtParams& p) { p.norm = 2; });
  add("norm inf", [](CqtParams& p) { p.norm = INFINITY; });
  add("no norm", [](CqtParams& p) { p.norm = 0; });
  add("explicit frequencies", [](CqtParams& p) {
    // Equal temperament but for one interval per octave, raised by a fraction of a semitone.
    const FilterBank equal = design_filter_bank(p);
    p.freqs = equal.freqs;
    for (std::size_t k = 5; k < p.freqs.size(); k += 12) p.freqs[k] *= 1.01;
  });
  // At twice the rate: no early decimation either way, so the base rate doubles.
  cases.push_back({"base_sr", request(2 * sr, 512)});
  const RequestKernels reference = fetch_request_kernels(request(sr, 512));
  for (const Case& c : cases) {
    const int64_t before = kernel_cache_size();
    const RequestKernels other = fetch_request_kernels(c.params);
    EXPECT_EQ(kernel_cache_size(), before + 7) << c.name;
    for (std::size_t o = 0; o < 7; ++o) {
      EXPECT_NE(other.kernels[o], reference.kernels[o]) << c.name << ", octave " << o;
      EXPECT_FALSE(same_kernel(*other.kernels[o], *reference.kernels[o])) << c.name << ", octave " << o;
    }
  }
}

TEST(KernelCache, WindowParameterOfParameterlessWindowsIsNotPartOfTheKey) {
  CqtParams a = request(fresh_rate(16000), 512), b = a;
  a.window = {WindowKind::blackman, 0.0};
  b.window = {WindowKind::blackman, 3.0};
  EXPECT_EQ(fetch_request_kernels(a).kernels, fetch_request_kernels(b).kernels);
}

// Whatever ran before, every octave is served the kernel its own request would build: the
// bank's one-sided bandwidths at its ends, one-bin octaves and the options all reach the key.
TEST(KernelCache, ServedKernelsDoNotDependOnEarlierRequests) {
  const double sr = fresh_rate(22050);
  std::vector<CqtParams> warm_then_check = {
      request(sr, 512, 13, 12), request(sr, 512, 25, 24), request(sr, 512, 24, 12),
      request(sr, 512, 36, 12), request(sr, 512, 48, 12), request(sr, 512, 37, 36),
      request(sr, 512, 36, 36), request(sr, 512, 12, 12), request(sr, 512, 60, 12)};
  CqtParams vqt = request(sr, 512, 48, 12);
  vqt.erb_gamma = true;
  warm_then_check.push_back(vqt);
  for (int pass = 0; pass < 2; ++pass) {
    for (const CqtParams& p : warm_then_check) {
      const RequestKernels served = fetch_request_kernels(p);
      for (std::size_t o = 0; o < served.keys.size(); ++o) {
        const KernelKey& key = served.keys[o];
        const OctaveKernel own = build_octave_kernel(key.freqs.data(), key.lengths.data(), key.n_rows,
                                                     key.octave_sr, key.base_sr,
                                                     KernelShape{p.window, p.norm, p.sparsity});
        EXPECT_TRUE(same_kernel(*served.kernels[o], own))
            << p.n_bins << " bins, " << p.bins_per_octave << " per octave, octave " << o;
      }
    }
  }
}

TEST(KernelCache, RequestsMeetingAtTheSameBaseRateShare) {
  // 44100 Hz with hop 512 is decimated once before the first octave: 22050 Hz, hop 256.
  const RequestKernels decimated = fetch_request_kernels(request(44100, 512));
  const int64_t before = kernel_cache_size();
  const RequestKernels direct = fetch_request_kernels(request(22050, 256));
  EXPECT_EQ(kernel_cache_size(), before);
  EXPECT_EQ(decimated.kernels, direct.kernels);
}

TEST(KernelCache, TopAndSecondOctaveOfTheSameBinsDiffer) {
  // Neither request decimates early: 72 bins at 22050 (odd hop) has bins 60..71 on top; 84 bins
  // at 44100 with hop 2 analyses them second, at 22050 Hz, on a base rate of 44100.
  const RequestKernels top = fetch_request_kernels(request(22050, 441, 72));
  const RequestKernels second = fetch_request_kernels(request(44100, 2, 84));
  ASSERT_EQ(top.keys[0].octave_sr, 22050);
  ASSERT_EQ(second.keys[1].octave_sr, 22050);
  ASSERT_EQ(second.keys[1].base_sr, 44100);
  EXPECT_EQ(top.keys[0].freqs, second.keys[1].freqs);
  ASSERT_EQ(top.keys[0].lengths, second.keys[1].lengths);
  ASSERT_NE(top.kernels[0], second.kernels[1]);
  const OctaveKernel& unit = *top.kernels[0];
  const OctaveKernel& scaled = *second.kernels[1];
  ASSERT_EQ(unit.columns, scaled.columns);
  for (std::size_t e = 0; e < unit.values.size(); ++e) {
    ASSERT_EQ(scaled.values[e].real(), unit.values[e].real() * 1.41421354f);
    ASSERT_EQ(scaled.values[e].imag(), unit.values[e].imag() * 1.41421354f);
  }
}

TEST(KernelCache, OneBinOctavesOfDifferentBinsPerOctaveDiffer) {
  // The lowest octave holds bin 0 alone in both: the same frequency and rates, but the bin's
  // bandwidth, hence its length, follows from bins_per_octave.
  const RequestKernels twelve = fetch_request_kernels(request(22050, 512, 13, 12));
  const RequestKernels twenty_four = fetch_request_kernels(request(22050, 512, 25, 24));
  KernelKey a = twelve.keys.back(), b = twenty_four.keys.back();
  ASSERT_EQ(a.n_rows, 1);
  ASSERT_EQ(b.n_rows, 1);
  EXPECT_EQ(a.freqs, b.freqs);
  EXPECT_NE(a.lengths, b.lengths);
  EXPECT_NE(twelve.kernels.back(), twenty_four.kernels.back());
  EXPECT_FALSE(same_kernel(*twelve.kernels.back(), *twenty_four.kernels.back()));
  a.lengths = b.lengths;
  EXPECT_FALSE(a < b || b < a) << "the keys should differ in the length alone";
}

TEST(KernelCache, ConcurrentMissesBuildOnce) {
  const double sr = fresh_rate(7777.0);
  KernelKey key = small_key();
  key.octave_sr = key.base_sr = sr;
  key.n_rows = 3;
  key.freqs = {300.0, 317.8, 336.7};
  key.lengths = {448.0, 423.0, 399.5};
  const int64_t before = kernel_cache_size();
  constexpr int n_threads = 16;
  std::vector<std::shared_ptr<const OctaveKernel>> seen(n_threads);
  std::latch start(n_threads);
  std::vector<std::thread> threads;
  for (int i = 0; i < n_threads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = get_octave_kernel(key);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kernel_cache_size(), before + 1);
  for (const auto& k : seen) EXPECT_EQ(k, seen[0]);
}

TEST(KernelCache, FailedBuildInsertsNothing) {
  // A filter of 2^31 samples: no FFT size fits.
  KernelKey key = small_key();
  key.octave_sr = key.base_sr = 2147483648.0;
  key.n_rows = 1;
  key.freqs = {1.0};
  key.lengths = {2147483648.0};
  const int64_t before = kernel_cache_size();
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(get_octave_kernel(key), std::invalid_argument);
    EXPECT_EQ(kernel_cache_size(), before);
  }
  // The lock was released on the way out.
  const RequestKernels after = fetch_request_kernels(request(22050, 512));
  EXPECT_EQ(after.kernels.size(), 7u);
}

// Restores the budget a test changed.
class ScopedBudget {
 public:
  explicit ScopedBudget(int64_t n_bytes) : previous_(set_kernel_cache_budget(n_bytes)) {}
  ~ScopedBudget() { set_kernel_cache_budget(previous_); }
  ScopedBudget(const ScopedBudget&) = delete;
  ScopedBudget& operator=(const ScopedBudget&) = delete;

 private:
  int64_t previous_;
};

std::vector<float> noise(int64_t n) {
  std::vector<float> y(static_cast<std::size_t>(n));
  uint32_t state = 12345;
  for (float& v : y) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
  }
  return y;
}

TEST(KernelCache, EvictsTheLeastRecentlyUsedWithinTheBudget) {
  const CqtParams a = request(fresh_rate(22050.0), 512);
  const CqtParams b = request(fresh_rate(22050.0), 512);
  const CqtParams c = request(fresh_rate(22050.0), 512);
  clear_kernel_cache();
  fetch_request_kernels(a);
  const int64_t one = kernel_cache_info().bytes;  // the three requests' kernels are alike in size
  clear_kernel_cache();
  // Room for two requests' kernels, not three.
  const ScopedBudget budget(2 * one + one / 2);
  fetch_request_kernels(a);
  fetch_request_kernels(b);
  fetch_request_kernels(a);  // a is now the most recently used
  const int64_t builds = kernel_cache_info().builds;
  fetch_request_kernels(c);  // evicts b's kernels, not a's
  EXPECT_LE(kernel_cache_info().bytes, 2 * one + one / 2);
  EXPECT_EQ(kernel_cache_info().builds, builds + 7);
  fetch_request_kernels(a);
  EXPECT_EQ(kernel_cache_info().builds, builds + 7);
  fetch_request_kernels(b);
  EXPECT_EQ(kernel_cache_info().builds, builds + 14);
}

TEST(KernelCache, EvictionAndClearingNeverChangeAResult) {
  const CqtParams p = request(fresh_rate(22050.0), 256);
  const std::vector<float> y = noise(30000);
  const CqtResult cached = compute_cqt(y.data(), static_cast<int64_t>(y.size()), p);
  // A plan keeps its kernels alive through eviction, unchanged.
  OctavePlan plan = plan_octaves(p);
  attach_octave_kernels(plan, p);
  const OctaveKernel top = *plan.octaves[0].kernel;
  clear_kernel_cache();
  EXPECT_EQ(kernel_cache_size(), 0);
  EXPECT_TRUE(same_kernel(*plan.octaves[0].kernel, top));
  for (const int64_t budget : {int64_t{0}, int64_t{4096}, default_kernel_cache_budget}) {
    const ScopedBudget scoped(budget);
    const int64_t builds = kernel_cache_info().builds;
    const CqtResult rebuilt = compute_cqt(y.data(), static_cast<int64_t>(y.size()), p);
    EXPECT_EQ(rebuilt.real, cached.real) << budget;
    EXPECT_EQ(rebuilt.imag, cached.imag) << budget;
    EXPECT_LE(kernel_cache_info().bytes, budget);
    // With no room every call builds all it needs again.
    if (budget == 0) {
      EXPECT_EQ(kernel_cache_info().builds, builds + 7);
    }
  }
  EXPECT_THROW(set_kernel_cache_budget(-1), std::invalid_argument);
}

}  // namespace
}  // namespace velmorand
