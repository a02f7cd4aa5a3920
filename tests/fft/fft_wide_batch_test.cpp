// The sixteen-frame real batch: every lane carries exactly the bits the eight-frame batch gives
// the same frame on the baseline path, whichever path runs it (its own AVX-512 kernels, or two
// eight-frame batches elsewhere), whatever the lane, the neighbours, the frame's byte offset or
// the size, including the sizes whose twiddles are made on the fly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/aligned_buffer.h"
#include "common/cpu_dispatch.h"
#include "fft/fft_kernels.h"
#include "fft/fft_ops.h"
#include "fft/fft_reference.h"

namespace velmorand::fft {
namespace {

constexpr int kWide = frame_batch_wide;

// Sixteen frames with the values that would show a difference between builds: random data,
// subnormal intermediates (frames 3 and 12), overflowing squares (5 and 10), exact zeros (6).
std::vector<std::vector<float>> wide_frames(std::size_t n, uint32_t seed) {
  std::vector<std::vector<float>> frames;
  for (int b = 0; b < kWide; ++b) frames.push_back(test_support::uniform_noise(n, seed + 31 * b));
  for (int b : {3, 12}) {
    for (float& x : frames[b]) x *= 1e-36f;
  }
  for (int b : {5, 10}) {
    for (float& x : frames[b]) x *= 1e30f;
  }
  for (std::size_t j = 0; j < n; j += 3) frames[6][j] = 0.0f;
  return frames;
}

// One frame's half spectrum, (re, im) per bin, taken out of a lane-interleaved batch output.
using Spectrum = std::vector<float>;

Spectrum lane_of(const AlignedBuffer& re, const AlignedBuffer& im, int lanes, int lane, std::size_t n_spec) {
  Spectrum s;
  for (std::size_t m = 0; m < n_spec; ++m) {
    s.push_back(re[m * lanes + lane]);
    s.push_back(im[m * lanes + lane]);
  }
  return s;
}

bool same_bits(const Spectrum& a, const Spectrum& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The wide batch's spectra of the sixteen frame pointers, one per lane, on the active path:
// from fft_real_batch_wide, or from fft_real_batch_wide_into_work with a work area that holds a
// NaN-filled spectrum of the previous call (as in the frame transform) before it.
std::vector<Spectrum> run_wide(const FftSetup& setup, const float* const frames[kWide], bool into_work = false) {
  const std::size_t n_spec = static_cast<std::size_t>(setup.n / 2 + 1);
  AlignedBuffer re(n_spec * kWide), im(n_spec * kWide), work(fft_real_batch_wide_work_size(setup));
  std::vector<Spectrum> lanes;
  if (into_work) {
    for (std::size_t i = 0; i < work.size(); ++i) work[i] = std::numeric_limits<float>::quiet_NaN();
    const SplitComplex spec = fft_real_batch_wide_into_work(setup, frames, work.data());
    EXPECT_EQ(spec.re, work.data());
    EXPECT_EQ(spec.im, work.data() + n_spec * kWide);
    std::memcpy(re.data(), spec.re, n_spec * kWide * sizeof(float));
    std::memcpy(im.data(), spec.im, n_spec * kWide * sizeof(float));
  } else {
    fft_real_batch_wide(setup, frames, re.data(), im.data(), work.data());
  }
  for (int b = 0; b < kWide; ++b) lanes.push_back(lane_of(re, im, kWide, b, n_spec));
  return lanes;
}

// What the eight-frame batch gives each frame on the baseline path: the yardstick.
std::vector<Spectrum> run_portable_eights(const FftSetup& setup, const std::vector<std::vector<float>>& frames) {
  const std::size_t n_spec = static_cast<std::size_t>(setup.n / 2 + 1);
  velmorand::detail::force_simd_path(SimdPath::portable);
  std::vector<Spectrum> lanes;
  for (std::size_t first = 0; first < frames.size(); first += frame_batch) {
    const float* ptrs[frame_batch];
    for (int b = 0; b < frame_batch; ++b) ptrs[b] = frames[first + b].data();
    AlignedBuffer re(n_spec * frame_batch), im(n_spec * frame_batch), work(fft_real_batch_work_size(setup));
    fft_real_batch(setup, ptrs, re.data(), im.data(), work.data());
    for (int b = 0; b < frame_batch; ++b) lanes.push_back(lane_of(re, im, frame_batch, b, n_spec));
  }
  velmorand::detail::force_simd_path(std::nullopt);
  return lanes;
}

std::vector<SimdPath> available_paths() {
  std::vector<SimdPath> paths;
  for (SimdPath p : {SimdPath::portable, SimdPath::avx2, SimdPath::avx512}) {
    if (simd_path_available(p)) paths.push_back(p);
  }
  return paths;
}

class WideBatch : public ::testing::TestWithParam<int32_t> {
 protected:
  void TearDown() override { velmorand::detail::force_simd_path(std::nullopt); }
};

std::string size_name(const ::testing::TestParamInfo<int32_t>& info) {
  return "n_2pow" + std::to_string(info.param);
}

TEST_P(WideBatch, EveryLaneMatchesThePortableEightFrameBatchOnEveryPath) {
  const FftSetup& setup = get_fft_setup(GetParam());
  const std::vector<std::vector<float>> frames = wide_frames(static_cast<std::size_t>(setup.n), 5);
  const std::vector<Spectrum> expected = run_portable_eights(setup, frames);
  const float* ptrs[kWide];
  for (int b = 0; b < kWide; ++b) ptrs[b] = frames[b].data();
  for (SimdPath path : available_paths()) {
    velmorand::detail::force_simd_path(path);
    EXPECT_EQ(fft_real_batch_wide_native(), path == SimdPath::avx512);
    for (bool into_work : {false, true}) {
      const std::vector<Spectrum> got = run_wide(setup, ptrs, into_work);
      for (int b = 0; b < kWide; ++b) {
        EXPECT_TRUE(same_bits(got[b], expected[b]))
            << simd_path_name(path) << (into_work ? ", into work" : "") << ", lane " << b;
      }
    }
  }
}

// Lane values follow their frame to any lane, and a short batch (the frame transform repeats
// one frame in the unused lanes) changes nothing in the lanes that are used.
TEST_P(WideBatch, LanesDependOnlyOnTheirOwnFrame) {
  const FftSetup& setup = get_fft_setup(GetParam());
  const std::vector<std::vector<float>> frames = wide_frames(static_cast<std::size_t>(setup.n), 6);
  const float* ptrs[kWide];
  for (int b = 0; b < kWide; ++b) ptrs[b] = frames[b].data();
  const std::vector<Spectrum> natural = run_wide(setup, ptrs);
  // Reversed, then frames 0 .. 2 in lanes 0 .. 2 with frame 0 repeated in the other thirteen.
  for (int b = 0; b < kWide; ++b) ptrs[b] = frames[kWide - 1 - b].data();
  const std::vector<Spectrum> reversed = run_wide(setup, ptrs);
  for (int b = 0; b < kWide; ++b) ptrs[b] = frames[b < 3 ? b : 0].data();
  const std::vector<Spectrum> short_batch = run_wide(setup, ptrs, true);
  for (int b = 0; b < kWide; ++b) {
    EXPECT_TRUE(same_bits(reversed[b], natural[kWide - 1 - b])) << "lane " << b;
    EXPECT_TRUE(same_bits(short_batch[b], natural[b < 3 ? b : 0])) << "lane " << b;
  }
}

// Sizes through the scalar packing (n < 16), the fused first pass, radix-8 and radix-4 plans,
// the limits of the stored tables (2^15: the last stored radix-4 size; 2^17: post-pass
// twiddles made on the fly).
const int32_t kWideSizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};
INSTANTIATE_TEST_SUITE_P(Sizes, WideBatch, ::testing::ValuesIn(kWideSizes), size_name);

// Frames read in place at byte offsets that are no multiple of a float (a NumPy view), and
// overlapping at an odd hop, as the frame transform reads a signal: every path gives what
// aligned copies give in the eight-frame batch.
TEST(WideBatchAlignment, FramesAtOddByteOffsetsMatchAlignedCopies) {
  for (int32_t k : {1, 3, 4, 5, 8, 10}) {
    const FftSetup& setup = get_fft_setup(k);
    const std::size_t n = static_cast<std::size_t>(setup.n), hop = 37;
    const std::vector<float> signal = test_support::uniform_noise(n + hop * kWide, 40 + k);
    std::vector<std::vector<float>> copies;
    for (int b = 0; b < kWide; ++b) copies.emplace_back(signal.begin() + b * hop, signal.begin() + b * hop + n);
    const std::vector<Spectrum> expected = run_portable_eights(setup, copies);
    for (std::size_t offset : {1, 2, 3}) {
      std::vector<unsigned char> bytes(signal.size() * sizeof(float) + offset);
      std::memcpy(bytes.data() + offset, signal.data(), signal.size() * sizeof(float));
      const float* ptrs[kWide];
      for (int b = 0; b < kWide; ++b) {
        ptrs[b] = reinterpret_cast<const float*>(bytes.data() + offset + b * hop * sizeof(float));
      }
      for (SimdPath path : available_paths()) {
        velmorand::detail::force_simd_path(path);
        const std::vector<Spectrum> got = run_wide(setup, ptrs, offset == 2);
        for (int b = 0; b < kWide; ++b) {
          EXPECT_TRUE(same_bits(got[b], expected[b]))
              << "n " << n << ", offset " << offset << ", " << simd_path_name(path) << ", lane " << b;
        }
      }
      velmorand::detail::force_simd_path(std::nullopt);
    }
  }
}

#if defined(VELMORAND_HAVE_AVX512_PATH)
// The sixteen-lane kernel itself beside two calls of the eight-lane AVX-512 and baseline
// kernels, so that a dispatch that quietly fell back to eight lanes could not pass for it.
TEST(WideBatchKernel, SixteenLaneKernelEqualsTwoEightLaneKernels) {
  if (!avx512_path_available()) GTEST_SKIP() << "no AVX-512 on this machine";
  for (int32_t k : {1, 4, 7, 8, 12, 16}) {
    const FftSetup& setup = get_fft_setup(k);
    const std::size_t n = static_cast<std::size_t>(setup.n), n_spec = n / 2 + 1;
    const std::vector<std::vector<float>> frames = wide_frames(n, 60 + k);
    const detail::FftTables t = detail::tables_of(setup);
    const float* ptrs[kWide];
    for (int b = 0; b < kWide; ++b) ptrs[b] = frames[b].data();
    AlignedBuffer re(n_spec * kWide), im(n_spec * kWide);
    AlignedBuffer work(static_cast<std::size_t>(detail::real_batch_work_floats(setup.n, detail::wide_lanes)));
    detail::real_batch_wide_avx512(t, ptrs, re.data(), im.data(), work.data());
    for (auto eight : {detail::real_batch_portable, detail::real_batch_avx512}) {
      for (int half = 0; half < 2; ++half) {
        AlignedBuffer re8(n_spec * frame_batch), im8(n_spec * frame_batch);
        AlignedBuffer work8(static_cast<std::size_t>(detail::real_batch_work_floats(setup.n)));
        eight(t, ptrs + frame_batch * half, re8.data(), im8.data(), work8.data());
        for (int b = 0; b < frame_batch; ++b) {
          EXPECT_TRUE(same_bits(lane_of(re, im, kWide, frame_batch * half + b, n_spec),
                                lane_of(re8, im8, frame_batch, b, n_spec)))
              << "n " << n << ", lane " << frame_batch * half + b;
        }
      }
    }
  }
}
#endif

}  // namespace
}  // namespace velmorand::fft
