#include "engine/frame_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "common/cpu_dispatch.h"
#include "support/random_signal.h"

namespace velmorand {
namespace {

using Entry = std::pair<int32_t, std::complex<float>>;

OctaveKernel make_kernel(int32_t n_fft, const std::vector<std::vector<Entry>>& rows) {
  OctaveKernel k;
  k.n_fft = n_fft;
  k.n_rows = static_cast<int32_t>(rows.size());
  k.row_offsets.push_back(0);
  for (const std::vector<Entry>& row : rows) {
    for (const Entry& e : row) {
      k.columns.push_back(e.first);
      k.values.push_back(e.second);
    }
    k.row_offsets.push_back(static_cast<int32_t>(k.columns.size()));
  }
  return k;
}

// Rows of random entries on ascending random columns; row 1 has no entries at all.
OctaveKernel random_kernel(int32_t n_fft, int32_t n_rows, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::bernoulli_distribution keep(0.4);
  std::vector<std::vector<Entry>> rows(static_cast<std::size_t>(n_rows));
  for (int32_t r = 0; r < n_rows; ++r) {
    if (r == 1) continue;
    for (int32_t c = 0; c <= n_fft / 2; ++c) {
      if (keep(rng) || c == r % (n_fft / 2 + 1)) rows[r].push_back({c, {value(rng), value(rng)}});
    }
  }
  return make_kernel(n_fft, rows);
}

// One octave's transform set up the way the pipeline sets it up.
struct Octave {
  const OctaveKernel* kernel;
  std::vector<float> signal;
  OctavePlanes planes;
  FrameTransformJob job;

  Octave(const OctaveKernel& k, std::vector<float> x, int32_t hop) : kernel(&k), signal(std::move(x)) {
    job.n_fft = k.n_fft;
    job.n_spec = k.n_fft / 2 + 1;
    job.hop = hop;
    job.half_fft = k.n_fft / 2;
    job.signal_length = static_cast<int32_t>(signal.size());
    job.signal = signal.data();
    job.kernel = &k;
    job.row_offsets = k.row_offsets.data();
    job.values = k.values.data();
    job.columns = k.columns.data();
    job.planes = &planes;
    job.octave_frames = job.signal_length / hop + 1;
    fill(std::numeric_limits<float>::quiet_NaN());
  }
  int32_t n_frames() const { return job.octave_frames; }
  std::size_t n_values() const { return static_cast<std::size_t>(kernel->n_rows) * n_frames(); }
  void fill(float v) {
    planes.real.resize(n_values());
    planes.imag.resize(n_values());
    for (std::size_t i = 0; i < n_values(); ++i) planes.real[i] = planes.imag[i] = v;
  }
  std::complex<float> at(int32_t r, int32_t t) const {
    const std::size_t i = static_cast<std::size_t>(r) * n_frames() + t;
    return {planes.real[i], planes.imag[i]};
  }
  std::vector<float> snapshot() const {
    std::vector<float> v(planes.real.data(), planes.real.data() + n_values());
    v.insert(v.end(), planes.imag.data(), planes.imag.data() + n_values());
    return v;
  }
};

// Bitwise equality that also holds for NaN sentinels.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Frame t by definition: n_fft samples from t * hop - n_fft / 2, zeros outside the signal, and
// its DFT in double precision, multiplied by each row.
struct Reference {
  std::complex<double> value;
  double bound;  // sum over entries of |v| times the frame's L1 norm: the size of the sum's terms
};
Reference reference(const Octave& o, int32_t r, int32_t t) {
  const int64_t n = o.kernel->n_fft;
  const int64_t start = int64_t{t} * o.job.hop - n / 2;
  std::vector<double> frame(static_cast<std::size_t>(n), 0.0);
  double l1 = 0;
  for (int64_t j = 0; j < n; ++j) {
    const int64_t s = start + j;
    if (s >= 0 && s < static_cast<int64_t>(o.signal.size())) frame[j] = o.signal[s];
    l1 += std::abs(frame[j]);
  }
  std::vector<std::complex<double>> unit(static_cast<std::size_t>(n));
  for (int64_t j = 0; j < n; ++j) unit[j] = std::polar(1.0, -6.283185307179586 * double(j) / double(n));
  Reference ref{{0, 0}, 0};
  for (int32_t e = o.kernel->row_offsets[r]; e < o.kernel->row_offsets[r + 1]; ++e) {
    const int64_t m = o.kernel->columns[e];
    std::complex<double> x = 0;
    for (int64_t j = 0; j < n; ++j) x += frame[j] * unit[j * m % n];
    const std::complex<double> v(o.kernel->values[e]);
    ref.value += v * x;
    ref.bound += std::abs(v) * l1;
  }
  return ref;
}

// Samples 2^i make every frame's sum name exactly the samples it holds.
TEST(FrameTransform, FramesAreCentredOnMultiplesOfTheHopWithZerosOutside) {
  const OctaveKernel k = make_kernel(8, {{{0, {1.0f, 2.0f}}}, {{4, {1.0f, -3.0f}}}});
  std::vector<float> x(10);
  for (int i = 0; i < 10; ++i) x[i] = static_cast<float>(1 << i);
  Octave o(k, x, 4);
  ASSERT_EQ(o.n_frames(), 3);
  transform_frames(o.job, 0, 3);
  // Bin 0 sums the frame; frame 0 covers -4..3, frame 1 0..7, frame 2 4..11 (10, 11 are zero).
  const float sums[3] = {1 + 2 + 4 + 8, 255, 1008};
  // Bin n/2 alternates the sign by position j in the frame: frame 0 holds x[0..3] at j = 4..7.
  const float alternating[3] = {1 - 2 + 4 - 8, 1 - 2 + 4 - 8 + 16 - 32 + 64 - 128, 16 - 32 + 64 - 128 + 256 - 512};
  for (int t = 0; t < 3; ++t) {
    // Bins 0 and n/2 have no imaginary part: v_re and v_im each meet only Xre.
    // Any misplaced sample moves a value by at least 1.
    EXPECT_NEAR(o.at(0, t).real(), sums[t], 1e-3) << "t " << t;
    EXPECT_NEAR(o.at(0, t).imag(), 2 * sums[t], 1e-3) << "t " << t;
    EXPECT_NEAR(o.at(1, t).real(), alternating[t], 1e-3) << "t " << t;
    EXPECT_NEAR(o.at(1, t).imag(), -3 * alternating[t], 1e-3) << "t " << t;
  }
}

TEST(FrameTransform, MatchesDirectDftTimesKernel) {
  struct Case {
    int32_t n_fft, hop, length;
  };
  // Lengths below, at and above n_fft; hops below and above it; n_fft 1 and 2 degenerate.
  const Case cases[] = {{1, 1, 5},    {1, 3, 10},    {2, 1, 7},     {4, 2, 3},    {8, 4, 10},
                        {8, 3, 0},    {16, 5, 9},    {16, 4, 200},  {64, 7, 50},  {64, 16, 1000},
                        {256, 100, 3000}, {256, 512, 2000}, {1024, 256, 5000}};
  for (const Case& c : cases) {
    const OctaveKernel k = random_kernel(c.n_fft, 5, 11u + c.n_fft);
    Octave o(k, test_support::uniform_noise(static_cast<std::size_t>(c.length), 5u + c.length), c.hop);
    transform_frames(o.job, 0, o.n_frames());
    for (int32_t r = 0; r < k.n_rows; ++r) {
      for (int32_t t = 0; t < o.n_frames(); ++t) {
        const Reference ref = reference(o, r, t);
        // Float FFT and product: relative error a small multiple of log2(n) float epsilons of
        // the terms' size; 1e-5 of it leaves a wide margin and still sees any misplaced sample.
        EXPECT_LE(std::abs(std::complex<double>(o.at(r, t)) - ref.value), 1e-5 * ref.bound + 1e-30)
            << "n_fft " << c.n_fft << " hop " << c.hop << " length " << c.length << " r " << r << " t " << t;
      }
    }
  }
}

TEST(FrameTransform, EmptyRowsAndZeroFramesGiveExactZeros) {
  const OctaveKernel k = random_kernel(64, 4, 3);
  std::vector<float> x = test_support::uniform_noise(1000, 9);
  for (int i = 400; i < 700; ++i) x[i] = 0.0f;  // frames 7 .. 10 (hop 64) see only zeros
  Octave o(k, x, 64);
  transform_frames(o.job, 0, o.n_frames());
  for (int32_t t = 0; t < o.n_frames(); ++t) EXPECT_EQ(o.at(1, t), std::complex<float>(0, 0)) << "t " << t;
  for (int32_t r = 0; r < k.n_rows; ++r) {
    for (int32_t t = 7; t <= 10; ++t) EXPECT_EQ(o.at(r, t), std::complex<float>(0, 0)) << "r " << r << " t " << t;
  }
}

// The same samples read in place in one signal and through the zero-filled copy in another.
TEST(FrameTransform, InPlaceFramesEqualCopiedFrames) {
  const OctaveKernel k = random_kernel(16, 3, 21);
  std::vector<float> longer = test_support::uniform_noise(64, 22);
  for (int i = 56; i < 64; ++i) longer[i] = 0.0f;
  const std::vector<float> shorter(longer.begin(), longer.begin() + 56);
  Octave a(k, longer, 4), b(k, shorter, 4);
  transform_frames(a.job, 0, a.n_frames());
  transform_frames(b.job, 0, b.n_frames());
  // Frames 12 and 13 lie inside the longer signal but reach past the end of the shorter one.
  for (int32_t r = 0; r < k.n_rows; ++r) {
    for (int32_t t = 0; t < b.n_frames(); ++t) {
      const std::complex<float> x = a.at(r, t), y = b.at(r, t);
      EXPECT_TRUE(std::memcmp(&x, &y, sizeof x) == 0) << "r " << r << " t " << t;
    }
  }
}

TEST(FrameTransform, ResultsDoNotDependOnTheRangeSplit) {
  const OctaveKernel k = random_kernel(32, 6, 31);
  Octave whole(k, test_support::uniform_noise(700, 32), 3);
  const int32_t n = whole.n_frames();
  transform_frames(whole.job, 0, n);
  const std::vector<float> expected = whole.snapshot();
  const std::vector<std::vector<int32_t>> splits = {
      {0, 5, n}, {0, 1, 2, 3, 9, 17, n}, {0, 8, 16, n - 1, n}, {0, 7, 15, 100, 101, n}};
  for (const std::vector<int32_t>& cuts : splits) {
    Octave parts(k, whole.signal, 3);
    // Last range first, so that no call can lean on the one before it.
    for (std::size_t i = cuts.size() - 1; i > 0; --i) transform_frames(parts.job, cuts[i - 1], cuts[i]);
    EXPECT_TRUE(same_bits(parts.snapshot(), expected)) << "cut at " << cuts[1];
  }
}

TEST(FrameTransform, WritesOnlyTheFramesOfItsRange) {
  const OctaveKernel k = random_kernel(16, 3, 41);
  Octave o(k, test_support::uniform_noise(200, 42), 4);
  const std::vector<float> untouched = o.snapshot();
  transform_frames(o.job, 5, 5);
  transform_frames(o.job, 9, 3);
  EXPECT_TRUE(same_bits(o.snapshot(), untouched));
  transform_frames(o.job, 3, 12);
  for (int32_t r = 0; r < k.n_rows; ++r) {
    for (int32_t t = 0; t < o.n_frames(); ++t) {
      EXPECT_EQ(std::isnan(o.at(r, t).real()), t < 3 || t >= 12) << "r " << r << " t " << t;
      EXPECT_EQ(std::isnan(o.at(r, t).imag()), t < 3 || t >= 12) << "r " << r << " t " << t;
    }
  }
}

TEST(FrameTransform, PortableAndAvx2PathsAgreeBitForBit) {
  if (!avx2_path_available()) GTEST_SKIP() << "no AVX2 on this machine";
  const OctaveKernel k = random_kernel(256, 12, 51);
  Octave fast(k, test_support::uniform_noise(20000, 52), 37), portable(k, test_support::uniform_noise(20000, 52), 37);
  transform_frames(fast.job, 0, fast.n_frames());
  detail::force_portable_simd(true);
  transform_frames(portable.job, 0, portable.n_frames());
  detail::force_portable_simd(false);
  EXPECT_TRUE(same_bits(fast.snapshot(), portable.snapshot()));
}

// Every SIMD path, including the AVX-512 one's sixteen-frame batches (n_fft up to 4096) and its
// eight-frame ones past that, writes the same bits for every frame; ranges that start and end
// inside a batch (short batches, some of them transformed frame by frame) change nothing.
TEST(FrameTransform, EverySimdPathAndBatchWidthAgreesBitForBit) {
  struct Case {
    int32_t n_fft, hop, length;
  };
  const Case cases[] = {{16, 3, 500}, {256, 37, 20000}, {4096, 301, 40000}, {8192, 517, 40000}};
  for (const Case& c : cases) {
    const OctaveKernel k = random_kernel(c.n_fft, 5, 61);
    const std::vector<float> x = test_support::uniform_noise(static_cast<std::size_t>(c.length), 62);
    detail::force_simd_path(SimdPath::portable);
    EXPECT_EQ(frame_batch_width(c.n_fft), 8);
    Octave reference(k, x, c.hop);
    transform_frames(reference.job, 0, reference.n_frames());
    for (SimdPath path : {SimdPath::avx2, SimdPath::avx512}) {
      if (!simd_path_available(path)) continue;
      detail::force_simd_path(path);
      EXPECT_EQ(frame_batch_width(c.n_fft), path == SimdPath::avx512 && c.n_fft <= 4096 ? 16 : 8);
      Octave whole(k, x, c.hop), pieces(k, x, c.hop);
      transform_frames(whole.job, 0, whole.n_frames());
      // Ranges of 5, 16, 1, 16, 17, 2, 3 and 4 frames, then the rest: every batch width is cut
      // across, and the short batches whose frames are transformed one by one land in every
      // lane they can.
      const int32_t n = pieces.n_frames();
      const int32_t cuts[] = {0, 5, 21, 22, 38, 55, 57, 60, 64, n};
      for (std::size_t i = 1; i < std::size(cuts); ++i) transform_frames(pieces.job, cuts[i - 1], cuts[i]);
      EXPECT_TRUE(same_bits(whole.snapshot(), reference.snapshot())) << simd_path_name(path) << ", n_fft " << c.n_fft;
      EXPECT_TRUE(same_bits(pieces.snapshot(), reference.snapshot())) << simd_path_name(path) << ", n_fft " << c.n_fft;
    }
    detail::force_simd_path(std::nullopt);
  }
}

}  // namespace
}  // namespace velmorand
