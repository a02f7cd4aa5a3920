#include "engine/octave_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/filter_bank.h"
#include "support/scoped_settings.h"

namespace velmorand {

using test_support::ScopedThreads;
namespace {

using cd = std::complex<double>;

// One octave's slice of a design, with the rates it is analysed at.
struct Octave {
  std::vector<double> freqs, alphas;
  double octave_sr = 0, base_sr = 0;
};

Octave octave_of(int32_t lo, int32_t hi, double octave_sr, double base_sr) {
  const FilterBank bank = design_filter_bank(CqtParams{});  // 84 bins from 32.7 Hz, 12 per octave
  return Octave{{bank.freqs.begin() + lo, bank.freqs.begin() + hi},
                {bank.alphas.begin() + lo, bank.alphas.begin() + hi},
                octave_sr,
                base_sr};
}

// A single filter of exactly `length` samples at rate `length`: f * alpha = 1 exactly.
Octave one_filter(double length, double freq = 0.5) {
  return Octave{{freq}, {1.0 / freq}, length, length};
}

OctaveKernel build(const Octave& o, double sparsity, double filter_scale = 1.0) {
  return build_octave_kernel(o.freqs.data(), o.alphas.data(), static_cast<int32_t>(o.freqs.size()),
                             o.octave_sr, o.base_sr, filter_scale, sparsity);
}

std::vector<cd> dft(const std::vector<cd>& x) {
  const std::size_t n = x.size();
  std::vector<cd> twiddle(n);
  for (std::size_t k = 0; k < n; ++k) twiddle[k] = std::polar(1.0, -2.0 * M_PI * k / n);
  std::vector<cd> out(n);
  for (std::size_t m = 0; m < n; ++m) {
    cd sum = 0;
    for (std::size_t j = 0; j < n; ++j) sum += x[j] * twiddle[(m * j) % n];
    out[m] = sum;
  }
  return out;
}

// The filter of one row in double precision, written from its definition: taps at the integer
// times t0 .. t0 + n_taps - 1, a periodic Hann window over them, e^(+i 2 pi f t / sr), unit L1
// norm times length / n_fft, and time 0 at index n_fft / 2.
std::vector<cd> reference_filter(double freq, double length, double sr, int32_t n_fft, int32_t t0,
                                 int32_t n_taps) {
  std::vector<cd> taps(n_taps);
  double l1 = 0;
  for (int32_t i = 0; i < n_taps; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / n_taps);
    taps[i] = w * std::polar(1.0, 2.0 * M_PI * freq * (t0 + i) / sr);
    l1 += std::abs(taps[i]);
  }
  std::vector<cd> frame(n_fft);
  for (int32_t i = 0; i < n_taps; ++i) {
    frame[n_fft / 2 + t0 + i] = l1 > 0 ? taps[i] * (length / (l1 * n_fft)) : taps[i];
  }
  return frame;
}

int32_t tap_start(double length) { return static_cast<int32_t>(std::floor(-0.5 * length)); }
int32_t tap_count(double length) {
  return static_cast<int32_t>(std::floor(0.5 * length)) - tap_start(length);
}

// Checks every row of a kernel against the double-precision filters:
// - each stored value equals s * DFT(filter) at its column, up to float rounding;
// - the dropped bins of the half spectrum hold less than sparsity of its total magnitude;
// - the row applied to the DFT of a random frame y equals the circular convolution
//   n_fft * s * sum_n x[n] y[-n mod n_fft] (the DFT product theorem), up to the terms the
//   kernel leaves out: the dropped bins and the negative frequencies above n_fft / 2.
// Tolerance: the taps, the normaliser and every FFT butterfly round to float (2^-24 relative
// each, about log2(n_fft) + 3 roundings on any path), so 1e-5 of the row's scale is well above
// rounding and far below what a misplaced tap or a wrong factor would change.
void expect_matches_reference(const Octave& o, const OctaveKernel& kernel, double sparsity) {
  const std::vector<double> lengths = filter_lengths(o.freqs.data(), o.alphas.data(),
                                                     kernel.n_rows, o.octave_sr, 1.0);
  const int32_t n_fft = kernel.n_fft;
  const double scale = std::sqrt(o.base_sr / o.octave_sr);
  std::mt19937 random(1234);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<cd> y(n_fft);
  for (cd& v : y) v = uniform(random);
  const std::vector<cd> frame_spectrum = dft(y);

  for (int32_t r = 0; r < kernel.n_rows; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    const std::vector<cd> x = reference_filter(o.freqs[r], lengths[r], o.octave_sr, n_fft,
                                               tap_start(lengths[r]), tap_count(lengths[r]));
    const std::vector<cd> spectrum = dft(x);
    double peak = 0, half_total = 0;
    for (int32_t m = 0; m <= n_fft / 2; ++m) {
      peak = std::max(peak, std::abs(spectrum[m]));
      half_total += std::abs(spectrum[m]);
    }
    const double tolerance = 1e-5 * std::max(peak, 1e-30) * scale;

    std::vector<bool> kept(n_fft, false);
    cd row_output = 0;
    for (int32_t e = kernel.row_offsets[r]; e < kernel.row_offsets[r + 1]; ++e) {
      const int32_t m = kernel.columns[e];
      ASSERT_GE(m, 0);
      ASSERT_LE(m, n_fft / 2);
      if (e > kernel.row_offsets[r]) {
        ASSERT_GT(m, kernel.columns[e - 1]);
      }
      kept[m] = true;
      const cd value(kernel.values[e].real(), kernel.values[e].imag());
      EXPECT_NEAR(std::abs(value - scale * spectrum[m]), 0.0, tolerance) << "column " << m;
      row_output += value * frame_spectrum[m];
    }
    double dropped = 0, left_out = 0, spectrum_scale = 0;
    for (int32_t m = 0; m < n_fft; ++m) {
      spectrum_scale += std::abs(spectrum[m]) * std::abs(frame_spectrum[m]);
      if (kept[m]) continue;
      if (m <= n_fft / 2) dropped += std::abs(spectrum[m]);
      left_out += std::abs(spectrum[m]) * std::abs(frame_spectrum[m]);
    }
    EXPECT_LE(dropped, sparsity * half_total * (1 + 1e-5) + tolerance);

    cd convolution = 0;
    for (int32_t n = 0; n < n_fft; ++n) convolution += x[n] * y[(n_fft - n) % n_fft];
    convolution *= static_cast<double>(n_fft) * scale;
    EXPECT_LE(std::abs(row_output - convolution), scale * left_out + 1e-5 * scale * spectrum_scale);
  }
}

TEST(OctaveKernel, TopOctaveOfTheDefaultRequest) {
  const Octave top = octave_of(72, 84, 22050, 22050);
  const std::vector<double> lengths =
      filter_lengths(top.freqs.data(), top.alphas.data(), 12, 22050, 1.0);
  EXPECT_NEAR(lengths.front(), 182.59, 0.01);
  EXPECT_NEAR(lengths.back(), 96.72, 0.01);
  EXPECT_EQ(tap_start(lengths.front()), -92);
  EXPECT_EQ(tap_count(lengths.front()), 183);
  EXPECT_EQ(tap_start(lengths.back()), -49);
  EXPECT_EQ(tap_count(lengths.back()), 97);

  const OctaveKernel kernel = build(top, 0.01);
  EXPECT_EQ(kernel.n_rows, 12);
  EXPECT_EQ(kernel.n_fft, 256);
  ASSERT_EQ(kernel.row_offsets.size(), 13u);
  EXPECT_EQ(kernel.row_offsets.front(), 0);
  EXPECT_EQ(static_cast<std::size_t>(kernel.row_offsets.back()), kernel.columns.size());
  EXPECT_EQ(kernel.columns.size(), kernel.values.size());
  for (int32_t r = 0; r < 12; ++r) {
    const int32_t begin = kernel.row_offsets[r], end = kernel.row_offsets[r + 1];
    EXPECT_GE(end - begin, 9) << "row " << r;
    EXPECT_LE(end - begin, 16) << "row " << r;
    const auto largest = std::max_element(
        kernel.values.begin() + begin, kernel.values.begin() + end,
        [](std::complex<float> a, std::complex<float> b) { return std::abs(a) < std::abs(b); });
    const double centre_bin = top.freqs[r] * 256 / 22050;  // 24.3 .. 45.9
    EXPECT_NEAR(kernel.columns[largest - kernel.values.begin()], centre_bin, 1.0) << "row " << r;
  }
  expect_matches_reference(top, kernel, 0.01);
}

TEST(OctaveKernel, MatchesTheDoublePrecisionFilters) {
  struct Case {
    const char* name;
    Octave octave;
    double sparsity;
    int32_t n_fft;
    int32_t t0 = 0, n_taps = 0;  // of a single filter, when given
  };
  const Case cases[] = {
      {"top octave, nothing dropped", octave_of(72, 84, 22050, 22050), 0.0, 256},
      {"two octaves down (factor 2)", octave_of(48, 60, 5512.5, 22050), 0.01, 256},
      {"odd hop: lengths double at the input rate", octave_of(60, 72, 22050, 22050), 0.01, 512},
      {"36 per octave", [] {
         CqtParams p;
         p.fmin = 1000.0;
         p.n_bins = 72;
         p.bins_per_octave = 36;
         const FilterBank bank = design_filter_bank(p);
         return Octave{{bank.freqs.begin() + 36, bank.freqs.end()},
                       {bank.alphas.begin() + 36, bank.alphas.end()}, 22050, 22050};
       }(), 0.01, 1024},
      {"L = 4.0", one_filter(4.0), 0.0, 4, -2, 4},
      {"L = 5.0", one_filter(5.0), 0.0, 8, -3, 5},
      {"L = 2.2", one_filter(2.2), 0.0, 4, -2, 3},
      {"L = 1024.0", one_filter(1024.0, 128.0), 0.01, 1024},
      {"L = 1024.5", one_filter(1024.5, 128.0), 0.01, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.n_taps > 0) {
      // Pins the reference's layout to the documented one.
      EXPECT_EQ(tap_start(c.octave.octave_sr), c.t0);
      EXPECT_EQ(tap_count(c.octave.octave_sr), c.n_taps);
    }
    const OctaveKernel kernel = build(c.octave, c.sparsity);
    EXPECT_EQ(kernel.n_fft, c.n_fft);
    if (c.sparsity == 0) {
      for (int32_t r = 0; r < kernel.n_rows; ++r) {
        EXPECT_EQ(kernel.row_offsets[r + 1] - kernel.row_offsets[r], c.n_fft / 2 + 1);
      }
    }
    expect_matches_reference(c.octave, kernel, c.sparsity);
  }
}

TEST(OctaveKernel, FftSizes) {
  struct Case {
    double longest;
    int32_t log2n;
  };
  for (const Case c : {Case{0.0, 0}, Case{0.5, 0}, Case{1.0, 0}, Case{1.0001, 1}, Case{2.0, 1},
                       Case{4.0, 2}, Case{1024.0, 10}, Case{1024.5, 11}, Case{1073741824.0, 30}}) {
    EXPECT_EQ(kernel_log2_fft_size(c.longest), c.log2n) << "longest filter " << c.longest;
  }
  for (double longest : {1073741824.5, 1e300, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(kernel_log2_fft_size(longest), std::invalid_argument) << longest;
  }
  // Refused before anything is allocated.
  EXPECT_THROW(build(one_filter(1073741825.0, 1.0), 0.01), std::invalid_argument);
  EXPECT_THROW(build(Octave{{100.0}, {0.05}, -22050, -22050}, 0.01), std::invalid_argument);
  EXPECT_THROW(build(Octave{{}, {}, 22050, 22050}, 0.01), std::invalid_argument);
}

TEST(OctaveKernel, ZeroFiltersKeepEveryBin) {
  // At most one sample long: a one-point FFT whose only bin is 0.
  const OctaveKernel one_point = build(one_filter(0.75), 0.01);
  EXPECT_EQ(one_point.n_fft, 1);
  EXPECT_EQ(one_point.row_offsets, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(one_point.columns, (std::vector<int32_t>{0}));
  ASSERT_EQ(one_point.values.size(), 1u);
  EXPECT_EQ(one_point.values[0], std::complex<float>(0.0f, 0.0f));

  // Row 1 is 1.5 samples long: one tap, which the Hann window makes 0, so its half spectrum is
  // all zero and no bin may be dropped. Row 0 (20 samples) sets n_fft = 32.
  const Octave octave{{1.5, 20.0}, {1.0, 1.0}, 30.0, 30.0};
  const OctaveKernel kernel = build(octave, 0.01);
  ASSERT_EQ(kernel.n_fft, 32);
  EXPECT_LT(kernel.row_offsets[1] - kernel.row_offsets[0], 17);
  ASSERT_EQ(kernel.row_offsets[2] - kernel.row_offsets[1], 17);
  for (int32_t e = kernel.row_offsets[1], m = 0; e < kernel.row_offsets[2]; ++e, ++m) {
    EXPECT_EQ(kernel.columns[e], m);
    EXPECT_EQ(kernel.values[e], std::complex<float>(0.0f, 0.0f));
  }
}

TEST(OctaveKernel, SparsityDropsTheSmallestBinsOnly) {
  const Octave top = octave_of(72, 84, 22050, 22050);
  const OctaveKernel full = build(top, 0.0);
  const OctaveKernel sparse = build(top, 0.01);
  const OctaveKernel peaks_last = build(top, 0.999999);
  const OctaveKernel peaks_never = build(top, 2.0);
  for (int32_t r = 0; r < 12; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    ASSERT_EQ(full.row_offsets[r + 1] - full.row_offsets[r], 129);
    std::vector<float> magnitude(129);
    double total = 0;
    for (int32_t m = 0; m < 129; ++m) {
      magnitude[m] = std::abs(full.values[full.row_offsets[r] + m]);
      total += magnitude[m];
    }
    const float largest = *std::max_element(magnitude.begin(), magnitude.end());

    // Kept bins are bit-identical to the unthinned row; every dropped bin is smaller than every
    // kept one; together the dropped hold less than 1 %, and one more bin would reach it.
    double dropped = 0;
    float smallest_kept = largest, largest_dropped = 0;
    std::vector<bool> kept(129, false);
    for (int32_t e = sparse.row_offsets[r]; e < sparse.row_offsets[r + 1]; ++e) {
      const int32_t m = sparse.columns[e];
      kept[m] = true;
      EXPECT_EQ(sparse.values[e], full.values[full.row_offsets[r] + m]);
      smallest_kept = std::min(smallest_kept, magnitude[m]);
    }
    for (int32_t m = 0; m < 129; ++m) {
      if (kept[m]) continue;
      dropped += magnitude[m];
      largest_dropped = std::max(largest_dropped, magnitude[m]);
    }
    EXPECT_LT(largest_dropped, smallest_kept);
    EXPECT_LT(dropped, 0.01 * total);
    EXPECT_GE(dropped + smallest_kept, 0.01 * total * (1 - 1e-6));

    // A share that only the last bin reaches, or one never reached, keeps only the largest.
    for (const OctaveKernel* peaks : {&peaks_last, &peaks_never}) {
      EXPECT_GE(peaks->row_offsets[r + 1] - peaks->row_offsets[r], 1);
      for (int32_t e = peaks->row_offsets[r]; e < peaks->row_offsets[r + 1]; ++e) {
        EXPECT_EQ(magnitude[peaks->columns[e]], largest);
      }
    }
  }
}

TEST(OctaveKernel, LowerOctavesCarryTheDecimationFactor) {
  struct Case {
    int32_t lo, hi;
    double octave_sr;
    float factor;
  };
  for (const Case c : {Case{60, 72, 11025, 1.41421354f}, Case{48, 60, 5512.5, 2.0f}}) {
    SCOPED_TRACE(c.octave_sr);
    const OctaveKernel unscaled = build(octave_of(c.lo, c.hi, c.octave_sr, c.octave_sr), 0.01);
    const OctaveKernel lower = build(octave_of(c.lo, c.hi, c.octave_sr, 22050), 0.01);
    ASSERT_EQ(lower.columns, unscaled.columns);
    ASSERT_EQ(lower.row_offsets, unscaled.row_offsets);
    for (std::size_t e = 0; e < lower.values.size(); ++e) {
      ASSERT_EQ(lower.values[e].real(), unscaled.values[e].real() * c.factor) << "entry " << e;
      ASSERT_EQ(lower.values[e].imag(), unscaled.values[e].imag() * c.factor) << "entry " << e;
    }
  }
}

// Octave o (0 = top) of the 36-per-octave request over seven octaves: 36 rows of n_fft 1024.
Octave chroma_octave(int32_t o) {
  CqtParams params;
  params.n_bins = 252;
  params.bins_per_octave = 36;
  const FilterBank bank = design_filter_bank(params);
  const int32_t hi = 252 - 36 * o;
  const double rate = 22050.0 / (1 << o);
  return Octave{{bank.freqs.begin() + (hi - 36), bank.freqs.begin() + hi},
                {bank.alphas.begin() + (hi - 36), bank.alphas.begin() + hi},
                rate,
                22050.0};
}

bool same_kernel(const OctaveKernel& a, const OctaveKernel& b) {
  return a.n_rows == b.n_rows && a.n_fft == b.n_fft && a.row_offsets == b.row_offsets &&
         a.columns == b.columns && a.values.size() == b.values.size() &&
         std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(a.values[0])) == 0;
}

TEST(PlanKernelRows, ThreadsOnlyForBigKernels) {
  struct Case {
    int32_t n_rows, n_fft, n_requested, n_threads, chunk;
  };
  for (const Case& c : {// 12 rows of 256 and 15 rows of 1024 stay below 2^14 row samples.
                        Case{12, 256, 16, 1, 12}, Case{15, 1024, 16, 1, 15},
                        // 36 rows of 1024: four threads of at least 2^13 row samples.
                        Case{36, 1024, 16, 4, 9}, Case{36, 1024, 3, 3, 12}, Case{36, 1024, 1, 1, 36},
                        Case{36, 1024, 0, 1, 36},
                        // Never more threads than rows, nor than 24.
                        Case{3, 1 << 16, 16, 3, 1}, Case{100, 1 << 16, 100, 24, 5}}) {
    const RangePlan plan = plan_kernel_rows(c.n_rows, c.n_fft, c.n_requested);
    EXPECT_EQ(plan.n_threads, c.n_threads) << c.n_rows << " rows of " << c.n_fft << ", " << c.n_requested;
    EXPECT_EQ(plan.chunk, c.chunk) << c.n_rows << " rows of " << c.n_fft << ", " << c.n_requested;
  }
}

// Rows built on workers and joined in order give the kernel that one thread builds, bit for
// bit, whatever the split (the last range shorter or not).
TEST(OctaveKernel, SameKernelWhateverTheThreadCount) {
  ASSERT_EQ(plan_kernel_rows(36, 1024, 5).n_threads, 4);
  for (const int32_t o : {0, 3, 6}) {
    const Octave octave = chroma_octave(o);
    OctaveKernel single;
    {
      ScopedThreads threads("1");
      single = build(octave, 0.01);
    }
    ASSERT_EQ(single.n_fft, 1024) << "octave " << o;
    for (const char* n : {"2", "3", "4", "5", "24"}) {
      ScopedThreads threads(n);
      EXPECT_TRUE(same_kernel(build(octave, 0.01), single)) << "octave " << o << ", " << n << " threads";
    }
  }
}

// The kept bins of each row are exactly those the threshold rule keeps, the rule applied here
// to the unthinned row with a comparison sort: any slip of the faster sort (an order off by one
// place, a lost duplicate) moves the running share past the threshold at another value.
TEST(OctaveKernel, KeptBinsAreExactlyThoseOfTheThresholdRule) {
  const Octave top = chroma_octave(0);  // s = 1: stored values are the spectrum itself
  const OctaveKernel full = build(top, 0.0);
  for (const double sparsity : {0.001, 0.01, 0.1, 0.5}) {
    const OctaveKernel sparse = build(top, sparsity);
    for (int32_t r = 0; r < 36; ++r) {
      const int32_t n_half = full.n_fft / 2 + 1;
      ASSERT_EQ(full.row_offsets[r + 1] - full.row_offsets[r], n_half);
      std::vector<float> magnitude(static_cast<std::size_t>(n_half));
      double total = 0;
      for (int32_t m = 0; m < n_half; ++m) {
        const std::complex<float> v = full.values[full.row_offsets[r] + m];
        magnitude[m] = std::hypot(v.real(), v.imag());
        total += magnitude[m];
      }
      std::vector<float> sorted = magnitude;
      std::sort(sorted.begin(), sorted.end());
      float threshold = sorted.back();
      double share = 0;
      for (const float v : sorted) {
        share = static_cast<double>(v) * (1.0 / total) + share;
        if (share >= sparsity) {
          threshold = v;
          break;
        }
      }
      std::vector<int32_t> expected;
      for (int32_t m = 0; m < n_half; ++m) {
        if (!(threshold > magnitude[m])) expected.push_back(m);
      }
      const std::vector<int32_t> kept(sparse.columns.begin() + sparse.row_offsets[r],
                                      sparse.columns.begin() + sparse.row_offsets[r + 1]);
      EXPECT_EQ(kept, expected) << "row " << r << ", sparsity " << sparsity;
    }
  }
}

}  // namespace
}  // namespace velmorand
