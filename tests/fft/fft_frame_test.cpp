// The one-frame transform: the spectrum of each frame has exactly the bits of that frame's lane
// in the eight-frame batch (a NaN's sign aside, see same_value), on every SIMD path, for every
// size, including frames whose values reach the corners of IEEE arithmetic (subnormal samples,
// sums that overflow to infinity and then to NaN, zeros of both signs); the pruned bins and the
// strided output keep every promise of fft_real_frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/aligned_buffer.h"
#include "common/cpu_dispatch.h"
#include "fft/fft_ops.h"
#include "fft/fft_reference.h"

namespace velmorand::fft {
namespace {

// Two batches of frames chosen for what could tell a lane's operations from the one-frame
// transform's: random data; subnormal samples (whose products underflow further); samples of
// +-3e38, whose sums overflow, so that infinities and NaNs run through every pass; zeros of
// random signs, a lone sample among -0, and pairs of +-3e38 placed for the first passes: the
// batch never multiplies a butterfly p = 0 by its twiddle W^0 = 1 - 0 i, which would turn some
// -0 into +0 and an infinite imaginary part into a NaN; huge and tiny samples mixed.
constexpr int kFrames = 2 * frame_batch;

std::vector<std::vector<float>> corner_frames(std::size_t n, uint32_t seed) {
  std::vector<std::vector<float>> frames;
  for (int b = 0; b < kFrames; ++b) frames.push_back(test_support::uniform_noise(n, seed + 13 * b));
  const auto signs = [&](int b) { return test_support::uniform_noise(n, seed + 1000 + b); };
  for (float& x : frames[1]) x *= 1e-39f;
  const std::vector<float> huge = signs(2);
  for (std::size_t j = 0; j < n; ++j) frames[2][j] = huge[j] < 0 ? -3e38f : 3e38f;
  for (std::size_t j = 0; j < n; ++j) frames[3][j] = j == n / 3 ? -1.0f : -0.0f;
  for (std::size_t j = 0; j < n; ++j) frames[4][j] = j % 2 == 0 ? frames[4][j] * 2e38f : frames[4][j] * 1e-40f;
  for (std::size_t j = 0; j < n; j += 3) frames[5][j] = 0.0f;
  for (int b = 8; b < 12; ++b) {
    const std::vector<float> s = signs(b);
    for (std::size_t j = 0; j < n; ++j) frames[b][j] = s[j] < 0 ? -0.0f : 0.0f;
  }
  // Two samples of +-3e38 alone, whose difference overflows in butterfly p = 0 of the first
  // pass (n/4 sample pairs apart: legs 0 and 2 of radix 4, 0 and 4 of radix 8) or of the second
  // (n/16 pairs apart, for n = 2^8, whose lane FFT is 4 4 8), in the real or the imaginary parts. The infinity stays at
  // p = 0, untwiddled, through every later pass, and then reaches the output as infinities
  // where a NaN would show the multiplication.
  for (int b = 12; b < 16; ++b) {
    const std::size_t apart = 2 * (b % 2 == 0 ? n / 4 : n / 16), at = b < 14 ? 1 : 0;
    std::fill(frames[b].begin(), frames[b].end(), 0.0f);
    if (apart == 0 || at + apart >= n) continue;
    frames[b][at] = 3e38f;
    frames[b][at + apart] = -3e38f;
  }
  return frames;
}

std::vector<SimdPath> available_paths() {
  std::vector<SimdPath> paths;
  for (SimdPath p : {SimdPath::portable, SimdPath::avx2, SimdPath::avx512}) {
    if (simd_path_available(p)) paths.push_back(p);
  }
  return paths;
}

// Half spectra (or strided storage) as raw bits.
struct Bins {
  std::vector<uint32_t> re, im;
};

uint32_t bits_of(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Each frame's whole half spectrum from eight-frame batches on `path`.
std::vector<Bins> batch_bins(const FftSetup& setup, const std::vector<std::vector<float>>& frames, SimdPath path) {
  const std::size_t n_spec = static_cast<std::size_t>(setup.n / 2 + 1);
  velmorand::detail::force_simd_path(path);
  std::vector<Bins> out(frames.size());
  for (std::size_t first = 0; first < frames.size(); first += frame_batch) {
    const float* ptrs[frame_batch];
    for (int b = 0; b < frame_batch; ++b) ptrs[b] = frames[first + b].data();
    AlignedBuffer re(n_spec * frame_batch), im(n_spec * frame_batch), work(fft_real_batch_work_size(setup));
    fft_real_batch(setup, ptrs, re.data(), im.data(), work.data());
    for (int b = 0; b < frame_batch; ++b) {
      for (std::size_t m = 0; m < n_spec; ++m) {
        out[first + b].re.push_back(bits_of(re[m * frame_batch + b]));
        out[first + b].im.push_back(bits_of(im[m * frame_batch + b]));
      }
    }
  }
  velmorand::detail::force_simd_path(std::nullopt);
  return out;
}

// The same value: the same bits, or both NaN. Which NaN an operation on two NaNs returns is the
// first operand's on x86, and the compiler may swap the operands of an addition, so the sign
// of a NaN made from +-infinities is not the same in every build even between the batch's own
// SIMD paths (it differs in the sanitizer build); every other bit pattern is.
bool same_value(uint32_t a, uint32_t b) {
  const auto is_nan = [](uint32_t u) { return (u & 0x7f800000u) == 0x7f800000u && (u & 0x007fffffu) != 0; };
  return a == b || (is_nan(a) && is_nan(b));
}

// A sentinel no transform produces: a NaN with a payload of its own.
constexpr uint32_t kSentinel = 0x7fa5a5a5u;
float sentinel() {
  float x;
  std::memcpy(&x, &kSentinel, sizeof x);
  return x;
}

// fft_real_frame of one frame into sentinel-filled strided storage: bin m at m * stride + lane.
// Returns the storage as bits.
Bins frame_bins(const FftSetup& setup, const float* frame, int64_t stride, int64_t lane, BinRange bins = {}) {
  const std::size_t n_spec = static_cast<std::size_t>(setup.n / 2 + 1);
  std::vector<float> re(n_spec * stride, sentinel()), im(n_spec * stride, sentinel());
  AlignedBuffer work(fft_real_frame_work_size(setup));
  fft_real_frame(setup, frame, re.data() + lane, im.data() + lane, stride, work.data(), bins);
  Bins out;
  for (std::size_t i = 0; i < re.size(); ++i) {
    out.re.push_back(bits_of(re[i]));
    out.im.push_back(bits_of(im[i]));
  }
  return out;
}

class FrameTransform : public ::testing::TestWithParam<int32_t> {
 protected:
  void TearDown() override { velmorand::detail::force_simd_path(std::nullopt); }
};

std::string size_name(const ::testing::TestParamInfo<int32_t>& info) {
  return "n_2pow" + std::to_string(info.param);
}

// Every bin of every frame, on every path, against the frame's lane of the batch on the
// baseline path and on the same path.
TEST_P(FrameTransform, EveryBinHasTheBitsOfTheFramesBatchLane) {
  const FftSetup& setup = get_fft_setup(GetParam());
  const std::size_t n = static_cast<std::size_t>(setup.n), n_spec = n / 2 + 1;
  const std::vector<std::vector<float>> frames = corner_frames(n, 3 + GetParam());
  const std::vector<Bins> portable = batch_bins(setup, frames, SimdPath::portable);
  for (SimdPath path : available_paths()) {
    const std::vector<Bins> same_path = batch_bins(setup, frames, path);
    velmorand::detail::force_simd_path(path);
    for (int b = 0; b < kFrames; ++b) {
      const Bins got = frame_bins(setup, frames[b].data(), 1, 0);
      int64_t n_differ = 0, first = -1;
      for (std::size_t m = 0; m < n_spec; ++m) {
        const bool same = same_value(got.re[m], portable[b].re[m]) && same_value(got.im[m], portable[b].im[m]) &&
                          same_value(got.re[m], same_path[b].re[m]) && same_value(got.im[m], same_path[b].im[m]);
        if (!same && n_differ++ == 0) first = static_cast<int64_t>(m);
      }
      EXPECT_EQ(n_differ, 0) << simd_path_name(path) << ", frame " << b << ": " << n_differ
                             << " bins differ, the first " << first;
    }
    velmorand::detail::force_simd_path(std::nullopt);
  }
}

// With a bin range and a stride (the frame transform writes lane b of an eight-lane spectrum):
// the kept bins and bins 0 and n/2 have the batch's bits; every other bin is either untouched
// or has the batch's bits too; nothing between the strided places is written.
TEST_P(FrameTransform, PrunedStridedOutputWritesOnlyItsPlacesWithTheBatchBits) {
  const FftSetup& setup = get_fft_setup(GetParam());
  const int64_t n = setup.n, n_spec = n / 2 + 1;
  const std::vector<std::vector<float>> frames = corner_frames(static_cast<std::size_t>(n), 40 + GetParam());
  const std::vector<Bins> expected = batch_bins(setup, frames, SimdPath::portable);
  const int64_t stride = frame_batch, lane = 5;
  // A band like a kernel's (a quarter of the spectrum, off centre), one bin, and none.
  const BinRange ranges[] = {{static_cast<int32_t>(n_spec / 6), static_cast<int32_t>(n_spec / 6 + n_spec / 4 + 1)},
                             {static_cast<int32_t>(n_spec / 2), static_cast<int32_t>(n_spec / 2 + 1)},
                             {0, 0}};
  for (SimdPath path : available_paths()) {
    velmorand::detail::force_simd_path(path);
    for (const BinRange& range : ranges) {
      for (int b : {0, 2, 9, 13}) {
        const Bins got = frame_bins(setup, frames[b].data(), stride, lane, range);
        for (int64_t i = 0; i < n_spec * stride; ++i) {
          const int64_t m = i / stride;
          const bool kept = (m >= range.begin && m < range.end) || m == 0 || m == n / 2;
          const auto& want_re = expected[b].re[m];
          const auto& want_im = expected[b].im[m];
          if (i % stride != lane) {
            ASSERT_TRUE(got.re[i] == kSentinel && got.im[i] == kSentinel) << "wrote between bins at " << i;
          } else if (kept) {
            ASSERT_TRUE(got.re[i] != kSentinel && got.im[i] != kSentinel && same_value(got.re[i], want_re) &&
                        same_value(got.im[i], want_im))
                << simd_path_name(path) << ", frame " << b << ", kept bin " << m;
          } else {
            ASSERT_TRUE((got.re[i] == kSentinel || same_value(got.re[i], want_re)) &&
                        (got.im[i] == kSentinel || same_value(got.im[i], want_im)))
                << simd_path_name(path) << ", frame " << b << ", bin " << m << " outside the range";
          }
        }
      }
    }
  }
}

// The sizes of the wide-batch tests and a few more: the lane-0 passes (n <= 64), one and two
// block passes, the fused last pass (2^7, 2^8), the last size whose block pass has stored
// twiddles (2^16), 2^17, whose block pass makes them on the fly, and 2^18, whose post-pass
// does too.
const int32_t kFrameSizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
INSTANTIATE_TEST_SUITE_P(Sizes, FrameTransform, ::testing::ValuesIn(kFrameSizes), size_name);

// A frame read in place at byte offsets that are no multiple of a float (a NumPy view) gives
// what its aligned copy gives.
TEST(FrameTransformAlignment, FramesAtOddByteOffsetsMatchAlignedCopies) {
  for (int32_t k : {1, 4, 6, 8, 11}) {
    const FftSetup& setup = get_fft_setup(k);
    const std::size_t n = static_cast<std::size_t>(setup.n);
    const std::vector<float> frame = test_support::uniform_noise(n, 70 + k);
    for (SimdPath path : available_paths()) {
      velmorand::detail::force_simd_path(path);
      const Bins aligned = frame_bins(setup, frame.data(), 1, 0);
      for (std::size_t offset : {1, 2, 3}) {
        std::vector<unsigned char> bytes(n * sizeof(float) + offset);
        std::memcpy(bytes.data() + offset, frame.data(), n * sizeof(float));
        const Bins got = frame_bins(setup, reinterpret_cast<const float*>(bytes.data() + offset), 1, 0);
        EXPECT_TRUE(got.re == aligned.re && got.im == aligned.im)
            << "n " << n << ", offset " << offset << ", " << simd_path_name(path);
      }
    }
    velmorand::detail::force_simd_path(std::nullopt);
  }
}

}  // namespace
}  // namespace velmorand::fft
