// The three forward transforms against a double-precision reference, for every size up to
// 2^16 and a few larger ones (past the stored twiddle tables), and their packing conventions.
#include "fft/fft_ops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/aligned_buffer.h"
#include "fft/fft_reference.h"

namespace velmorand::fft {
namespace {

using testing::cd;
using testing::peak_of;
using testing::reference_fft;
using testing::tolerance;

// Every other comparison against reference_fft rests on this one: it ties the fast reference to
// the plain sum, whose n * n cost keeps the sizes at 512 and below.
TEST(FftReference, AgreesWithTheDirectSum) {
  for (std::size_t n : {1u, 2u, 4u, 8u, 64u, 512u}) {
    const std::vector<float> re = test_support::uniform_noise(n, 1), im = test_support::uniform_noise(n, 2);
    std::vector<cd> x(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = cd(re[j], im[j]);
    const std::vector<cd> fast = reference_fft(x), slow = testing::direct_dft(x);
    // The bound grows with n, about 5e-10 at n = 512, because the direct sum adds n rounded terms
    // per bin. ASSERT stops at the first bad bin instead of printing hundreds.
    for (std::size_t m = 0; m < n; ++m) ASSERT_LT(std::abs(fast[m] - slow[m]), 1e-12 * n) << n << " " << m;
  }
}

// Sizes 2^k: every k up to 16, then sizes whose twiddles are made on the fly.
const int32_t kSizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 22};

// The parameter is k, the base-2 logarithm of the size, not the size itself; each test derives n =
// 2^k from it.
class FftSize : public ::testing::TestWithParam<int32_t> {};

// GoogleTest accepts only unique names made of letters, digits and underscores here, so k = 10
// becomes n_2pow10.
std::string size_name(const ::testing::TestParamInfo<int32_t>& info) {
  return "n_2pow" + std::to_string(info.param);
}

TEST_P(FftSize, ComplexForwardMatchesReference) {
  const int32_t k = GetParam();
  const std::size_t n = std::size_t{1} << k;
  const FftSetup& setup = get_fft_setup(k);
  // The second arguments cover 10..32 and 50..72 as k runs from 0 to 22, so re and im never
  // receive the same one.
  std::vector<float> re = test_support::uniform_noise(n, 10 + k), im = test_support::uniform_noise(n, 50 + k);
  std::vector<cd> x(n);
  for (std::size_t j = 0; j < n; ++j) x[j] = cd(re[j], im[j]);
  // The reference has to work from the copy in x, because the transform below overwrites re and im
  // with the spectrum.
  const std::vector<cd> want = reference_fft(x);
  fft_complex_forward(setup, SplitComplex{re.data(), im.data()});
  const double tol = tolerance(k, peak_of(want));
  for (std::size_t m = 0; m < n; ++m) {
    ASSERT_LT(std::abs(cd(re[m], im[m]) - want[m]), tol) << "bin " << m;
  }
}

TEST_P(FftSize, RealForwardIsDoubledWithNyquistInImagZero) {
  const int32_t k = GetParam();
  // With n = 1, half would be 0 and the checks of re[0] and im[0] would read empty vectors.
  if (k == 0) GTEST_SKIP() << "the packed real transform needs n >= 2";
  const std::size_t n = std::size_t{1} << k, half = n / 2;
  const FftSetup& setup = get_fft_setup(k);
  const std::vector<float> x = test_support::uniform_noise(n, 90 + k);
  std::vector<float> re(half), im(half);
  pack_real_to_split(x.data(), SplitComplex{re.data(), im.data()}, static_cast<int32_t>(half));
  fft_real_forward(setup, SplitComplex{re.data(), im.data()});

  const std::vector<cd> want = reference_fft(std::vector<cd>(x.begin(), x.end()));
  const double tol = 2.0 * tolerance(k, peak_of(want));  // the output is doubled
  // For real input X[0] and X[n/2] are both real, so the two share slot 0 and n/2 + 1 bins fit
  // into n/2 complex slots.
  EXPECT_LT(std::abs(re[0] - 2.0 * want[0].real()), tol) << "re[0] = 2 X[0]";
  EXPECT_LT(std::abs(im[0] - 2.0 * want[half].real()), tol) << "im[0] = 2 X[n/2]";
  // Bin 0 is left out since its slot holds two separate real values. At k = 1 half is 1, so this
  // loop is empty and the two checks above cover the whole spectrum.
  for (std::size_t m = 1; m < half; ++m) {
    ASSERT_LT(std::abs(cd(re[m], im[m]) - 2.0 * want[m]), tol) << "bin " << m;
  }
}

TEST_P(FftSize, RealBatchMatchesReferenceInEveryLane) {
  const int32_t k = GetParam();
  if (k > 20) GTEST_SKIP() << "eight frames of 2^22 are too big for a unit test";
  // The batch output stores X[n/2] in a bin of its own, hence n/2 + 1 bins. At k = 0 the integer
  // division gives 0 + 1 = 1 bin, so size one needs no skip.
  const std::size_t n = std::size_t{1} << k, n_spec = n / 2 + 1;
  const FftSetup& setup = get_fft_setup(k);
  std::vector<std::vector<float>> frames;
  const float* frame_ptrs[frame_batch];
  for (int b = 0; b < frame_batch; ++b) {
    // 1000 * b + k differs for each lane, so a result written to the wrong lane does not match its
    // reference.
    frames.push_back(test_support::uniform_noise(n, 1000 * b + k));
    // The pointer stays valid while frames grows: reallocation moves the inner vectors, and a
    // moved vector keeps its heap storage.
    frame_ptrs[b] = frames.back().data();
  }
  AlignedBuffer spec_re(n_spec * frame_batch), spec_im(n_spec * frame_batch);
  AlignedBuffer work(fft_real_batch_work_size(setup));
  fft_real_batch(setup, frame_ptrs, spec_re.data(), spec_im.data(), work.data());

  for (int b = 0; b < frame_batch; ++b) {
    const std::vector<cd> want = reference_fft(std::vector<cd>(frames[b].begin(), frames[b].end()));
    // No factor of 2 here, unlike the packed real transform: the batch spectrum is compared with
    // X[m] itself.
    const double tol = tolerance(k, peak_of(want));
    for (std::size_t m = 0; m < n_spec; ++m) {
      // Lanes are interleaved within each bin: with eight lanes, bin 3 of lane 2 sits at 3 * 8 + 2
      // = 26.
      const cd got(spec_re[m * frame_batch + b], spec_im[m * frame_batch + b]);
      ASSERT_LT(std::abs(got - want[m]), tol) << "lane " << b << " bin " << m;
    }
    // Exact equality, not a tolerance: the imaginary parts of the two real bins must be zero, with
    // no rounding residue. At k = 0 both checks look at the same element.
    EXPECT_EQ(spec_im[b], 0.0f) << "lane " << b << ": X[0] is real";
    EXPECT_EQ(spec_im[(n_spec - 1) * frame_batch + b], 0.0f) << "lane " << b << ": X[n/2] is real";
  }
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftSize, ::testing::ValuesIn(kSizes), size_name);

TEST(PackRealToSplit, SplitsEvenAndOddSamplesAndLeavesTheFrame) {
  for (int32_t n_half : {0, 1, 3, 8, 9}) {
    // The extra sample keeps x non-empty when n_half is 0, and lies beyond the 2 * n_half samples
    // that get split.
    std::vector<float> x(2 * n_half + 1);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i) + 0.5f;
    const std::vector<float> before = x;
    // One guard slot follows each output. The samples are 0.5, 1.5 and so on, never negative, so a
    // stray copy of one cannot pass for -7.
    std::vector<float> re(n_half + 1, -7.0f), im(n_half + 1, -7.0f);
    pack_real_to_split(x.data(), SplitComplex{re.data(), im.data()}, n_half);
    for (int32_t j = 0; j < n_half; ++j) {
      EXPECT_EQ(re[j], x[2 * j]);
      EXPECT_EQ(im[j], x[2 * j + 1]);
    }
    EXPECT_EQ(re[n_half], -7.0f) << "writes past n_half";
    EXPECT_EQ(im[n_half], -7.0f) << "writes past n_half";
    EXPECT_EQ(x, before);
  }
}

// The packing conventions on signals whose spectra are known exactly.
TEST(RealForward, ConstantAndAlternatingSignalsLandInReAndImOfBinZero) {
  const int32_t k = 6;
  const std::size_t n = 64, half = 32;
  const FftSetup& setup = get_fft_setup(k);
  struct Case {
    const char* name;
    float sample_even, sample_odd;  // x[j] for even and odd j
    float want_re0, want_im0;       // 2 X[0], 2 X[n/2]
  };
  // The one-sided case has 32 ones at even j, so X[0] and X[32] are both 32, and doubling gives 64
  // = n. The constant signal sums to 64 at bin 0 only, which doubles to 128; alternating signs
  // move that to bin 32, seen in im[0].
  for (const Case& c : {Case{"constant", 1.0f, 1.0f, 2.0f * n, 0.0f},
                        Case{"alternating", 1.0f, -1.0f, 0.0f, 2.0f * n},
                        Case{"one-sided", 1.0f, 0.0f, 1.0f * n, 1.0f * n}}) {
    std::vector<float> x(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = j % 2 == 0 ? c.sample_even : c.sample_odd;
    std::vector<float> re(half), im(half);
    pack_real_to_split(x.data(), SplitComplex{re.data(), im.data()}, static_cast<int32_t>(half));
    fft_real_forward(setup, SplitComplex{re.data(), im.data()});
    EXPECT_FLOAT_EQ(re[0], c.want_re0) << c.name;
    EXPECT_FLOAT_EQ(im[0], c.want_im0) << c.name;
    for (std::size_t m = 1; m < half; ++m) {
      EXPECT_NEAR(re[m], 0.0f, 1e-4f) << c.name << " bin " << m;
      EXPECT_NEAR(im[m], 0.0f, 1e-4f) << c.name << " bin " << m;
    }
  }
}

TEST(RealForward, RefusesASizeOfOne) {
  float re = 1.0f, im = 2.0f;
  EXPECT_THROW(fft_real_forward(get_fft_setup(0), SplitComplex{&re, &im}), std::invalid_argument);
}

TEST(ComplexForward, SizeOneIsTheIdentity) {
  float re = 3.5f, im = -1.25f;
  fft_complex_forward(get_fft_setup(0), SplitComplex{&re, &im});
  EXPECT_EQ(re, 3.5f);
  EXPECT_EQ(im, -1.25f);
}

TEST(RealBatch, SizeOneCopiesTheSample) {
  const FftSetup& setup = get_fft_setup(0);
  // The samples run from -1.0 in steps of 0.25, exact in float and different in each lane, so the
  // copy can be compared with EXPECT_EQ.
  float samples[frame_batch];
  const float* frames[frame_batch];
  for (int b = 0; b < frame_batch; ++b) {
    samples[b] = 0.25f * static_cast<float>(b) - 1.0f;
    frames[b] = &samples[b];
  }
  AlignedBuffer spec_re(frame_batch), spec_im(frame_batch), work(fft_real_batch_work_size(setup));
  fft_real_batch(setup, frames, spec_re.data(), spec_im.data(), work.data());
  for (int b = 0; b < frame_batch; ++b) {
    EXPECT_EQ(spec_re[b], samples[b]);
    EXPECT_EQ(spec_im[b], 0.0f);
  }
}

// A pure cosine at bin q puts n/2 into bins q (and nothing elsewhere) in every lane, for q
// across the whole half spectrum including the bins next to 0 and n/2.
TEST(RealBatch, CosinesLandOnTheirBins) {
  const int32_t k = 9;
  const std::size_t n = 512, n_spec = 257;
  const FftSetup& setup = get_fft_setup(k);
  const std::size_t bins[frame_batch] = {1, 2, 63, 64, 127, 128, 129, 255};
  std::vector<std::vector<float>> frames(frame_batch, std::vector<float>(n));
  const float* ptrs[frame_batch];
  for (int b = 0; b < frame_batch; ++b) {
    for (std::size_t j = 0; j < n; ++j) {
      // The cosine is half the sum of two complex exponentials, at bins q and n - q, each of
      // weight n/2 = 256. For q from 1 to 255 the second lies above n/2 and is not stored; at q =
      // 0 or 256 the two would coincide and give 512.
      frames[b][j] = static_cast<float>(std::cos(2.0 * std::numbers::pi * bins[b] * j / n));
    }
    ptrs[b] = frames[b].data();
  }
  AlignedBuffer spec_re(n_spec * frame_batch), spec_im(n_spec * frame_batch);
  AlignedBuffer work(fft_real_batch_work_size(setup));
  fft_real_batch(setup, ptrs, spec_re.data(), spec_im.data(), work.data());
  for (int b = 0; b < frame_batch; ++b) {
    for (std::size_t m = 0; m < n_spec; ++m) {
      const float want = m == bins[b] ? n / 2.0f : 0.0f;
      ASSERT_NEAR(spec_re[m * frame_batch + b], want, 2e-3f) << "lane " << b << " bin " << m;
      ASSERT_NEAR(spec_im[m * frame_batch + b], 0.0f, 2e-3f) << "lane " << b << " bin " << m;
    }
  }
}

}  // namespace
}  // namespace velmorand::fft
