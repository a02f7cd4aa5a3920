#include "engine/kernel_cache.h"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/filter_bank.h"
#include "engine/octave_plan.h"

namespace velmorand {
namespace {

// The kernels of one request, fetched octave by octave from the request's octave plan: early
// decimation first, then from the top octave down, halving the rate while the hop is even.
struct RequestKernels {
  std::vector<KernelKey> keys;
  std::vector<const OctaveKernel*> kernels;
};

RequestKernels fetch_request_kernels(const CqtParams& p) {
  const OctavePlan plan = plan_octaves(p);
  const FilterBank& bank = plan.bank;
  RequestKernels out;
  for (const OctaveLayout& octave : plan.octaves) {
    const int32_t lo = octave.lo, hi = octave.hi;
    const KernelKey key{octave.sr,     plan.base_sr, hi - lo,
                        bank.freqs[lo], bank.freqs[hi - 1], p.filter_scale,
                        p.sparsity,    hi - lo == 1 ? bank.alphas[lo] : 0.0};
    out.keys.push_back(key);
    out.kernels.push_back(&get_octave_kernel(key, &bank.freqs[lo], &bank.alphas[lo], octave.sr,
                                             plan.base_sr, p.filter_scale, p.sparsity));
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

TEST(KernelKey, ComparesFieldByFieldInOrder) {
  const KernelKey base{22050, 22050, 12, 2093.0, 3951.0, 1.0, 0.01, 0.0};
  std::vector<KernelKey> larger(8, base);
  larger[0].octave_sr = 22050.000000000004;
  larger[1].base_sr = 44100;
  larger[2].n_rows = 13;
  larger[3].f_low = 2093.0000000000005;
  larger[4].f_high = 3951.0000000000005;
  larger[5].filter_scale = 1.0000000000000002;
  larger[6].sparsity = 0.010000000000000002;
  larger[7].one_bin_alpha = 0.05;
  for (std::size_t i = 0; i < larger.size(); ++i) {
    EXPECT_TRUE(base < larger[i]) << "field " << i;
    EXPECT_FALSE(larger[i] < base) << "field " << i;
    // An earlier field decides before any later one.
    for (std::size_t j = i + 1; j < larger.size(); ++j) {
      KernelKey earlier_smaller = larger[j];
      if (i == 0) earlier_smaller.octave_sr = 22049;
      if (i == 1) earlier_smaller.base_sr = 22049;
      if (i == 2) earlier_smaller.n_rows = 11;
      if (i == 3) earlier_smaller.f_low = 2092;
      if (i == 4) earlier_smaller.f_high = 3950;
      if (i == 5) earlier_smaller.filter_scale = 0.5;
      if (i == 6) earlier_smaller.sparsity = 0.005;
      EXPECT_TRUE(earlier_smaller < base) << "fields " << i << ", " << j;
    }
  }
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
  const OctaveKernel direct = build_octave_kernel(&bank.freqs[36], &bank.alphas[36], 12, sr, sr, 1.0,
                                                  0.01);
  EXPECT_TRUE(same_kernel(*first.kernels[3], direct));
}

TEST(KernelCache, EveryKeyFieldSeparatesKernels) {
  struct Case {
    const char* name;
    CqtParams params;
  };
  const double sr = fresh_rate(16000);
  CqtParams scaled = request(sr, 512), sparser = request(sr, 512);
  scaled.filter_scale = 1.5;
  sparser.sparsity = 0.02;
  // At twice the rate: no early decimation either way, so the base rate doubles.
  const Case cases[] = {{"filter_scale", scaled},
                        {"sparsity", sparser},
                        {"base_sr", request(2 * sr, 512)}};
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
  EXPECT_EQ(top.keys[0].f_low, second.keys[1].f_low);
  EXPECT_EQ(top.keys[0].f_high, second.keys[1].f_high);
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
  // bandwidth follows from bins_per_octave.
  const RequestKernels twelve = fetch_request_kernels(request(22050, 512, 13, 12));
  const RequestKernels twenty_four = fetch_request_kernels(request(22050, 512, 25, 24));
  KernelKey a = twelve.keys.back(), b = twenty_four.keys.back();
  ASSERT_EQ(a.n_rows, 1);
  ASSERT_EQ(b.n_rows, 1);
  EXPECT_NE(a.one_bin_alpha, b.one_bin_alpha);
  EXPECT_NE(twelve.kernels.back(), twenty_four.kernels.back());
  EXPECT_FALSE(same_kernel(*twelve.kernels.back(), *twenty_four.kernels.back()));
  a.one_bin_alpha = b.one_bin_alpha = 0;
  EXPECT_FALSE(a < b || b < a) << "the keys should differ in the bandwidth alone";
}

TEST(KernelCache, ConcurrentMissesBuildOnce) {
  const double freqs[] = {300.0, 317.8, 336.7};
  const double alphas[] = {0.0577, 0.0577, 0.0577};
  const double sr = fresh_rate(7777.0);
  const KernelKey key{sr, sr, 3, freqs[0], freqs[2], 1.0, 0.01, 0.0};
  const int64_t before = kernel_cache_size();
  constexpr int n_threads = 16;
  std::vector<const OctaveKernel*> seen(n_threads);
  std::latch start(n_threads);
  std::vector<std::thread> threads;
  for (int i = 0; i < n_threads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &get_octave_kernel(key, freqs, alphas, sr, sr, 1.0, 0.01);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kernel_cache_size(), before + 1);
  for (const OctaveKernel* k : seen) EXPECT_EQ(k, seen[0]);
}

TEST(KernelCache, FailedBuildInsertsNothing) {
  // A filter of 2^31 samples: no FFT size fits.
  const double freq = 1.0, alpha = 1.0;
  const KernelKey key{2147483648.0, 2147483648.0, 1, freq, freq, 1.0, 0.01, alpha};
  const int64_t before = kernel_cache_size();
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(get_octave_kernel(key, &freq, &alpha, key.octave_sr, key.base_sr, 1.0, 0.01),
                 std::invalid_argument);
    EXPECT_EQ(kernel_cache_size(), before);
  }
  // The lock was released on the way out.
  const RequestKernels after = fetch_request_kernels(request(22050, 512));
  EXPECT_EQ(after.kernels.size(), 7u);
}

}  // namespace
}  // namespace velmorand
