// Determinism of the transforms: the baseline, AVX2 and AVX-512 builds of the kernels agree bit
// for bit, a batch lane depends only on its own frame (not on its neighbours, its position, the
// alignment of the frame or the thread), so the frame transform may batch frames freely.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/aligned_buffer.h"
#include "common/cpu_dispatch.h"
#include "fft/fft_kernels.h"
#include "fft/fft_ops.h"
#include "fft/fft_reference.h"

namespace velmorand::fft {
namespace {


// Eight frames and the batch's output for them.
struct Batch {
  std::vector<std::vector<float>> frames;
  AlignedBuffer spec_re, spec_im;
};

std::vector<std::vector<float>> random_frames(std::size_t n, uint32_t seed) {
  std::vector<std::vector<float>> frames;
  for (int b = 0; b < frame_batch; ++b) frames.push_back(test_support::uniform_noise(n, seed + 17 * b));
  return frames;
}

// Runs fft_real_batch with lane b reading frames[lane_frame[b]].
void run_batch(const FftSetup& setup, const std::vector<std::vector<float>>& frames,
               const int lane_frame[frame_batch], AlignedBuffer& spec_re, AlignedBuffer& spec_im) {
  const std::size_t n_floats = static_cast<std::size_t>(setup.n / 2 + 1) * frame_batch;
  const float* ptrs[frame_batch];
  for (int b = 0; b < frame_batch; ++b) ptrs[b] = frames[lane_frame[b]].data();
  spec_re.assign_zeros(n_floats);
  spec_im.assign_zeros(n_floats);
  AlignedBuffer work(fft_real_batch_work_size(setup));
  fft_real_batch(setup, ptrs, spec_re.data(), spec_im.data(), work.data());
}

// Bin m of lane b in the two outputs, bit for bit.
bool same_bits(const AlignedBuffer& a, int lane_a, const AlignedBuffer& b, int lane_b, std::size_t n_spec) {
  for (std::size_t m = 0; m < n_spec; ++m) {
    if (std::memcmp(&a[m * frame_batch + lane_a], &b[m * frame_batch + lane_b], sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

constexpr int kIdentity[frame_batch] = {0, 1, 2, 3, 4, 5, 6, 7};

// Sizes around the vector width and the table limits (2^17: twiddles made on the fly).
const int32_t kLaneSizes[] = {0, 1, 2, 3, 4, 5, 6, 10, 17};

class LaneSize : public ::testing::TestWithParam<int32_t> {};

std::string size_name(const ::testing::TestParamInfo<int32_t>& info) {
  return "n_2pow" + std::to_string(info.param);
}

TEST_P(LaneSize, LaneValuesFollowTheirFrameToAnyPosition) {
  const FftSetup& setup = get_fft_setup(GetParam());
  const std::size_t n = static_cast<std::size_t>(setup.n), n_spec = n / 2 + 1;
  const std::vector<std::vector<float>> frames = random_frames(n, 7);
  AlignedBuffer re, im;
  run_batch(setup, frames, kIdentity, re, im);

  const int rotated[frame_batch] = {3, 4, 5, 6, 7, 0, 1, 2};
  AlignedBuffer re_rot, im_rot;
  run_batch(setup, frames, rotated, re_rot, im_rot);
  for (int b = 0; b < frame_batch; ++b) {
    EXPECT_TRUE(same_bits(re_rot, b, re, rotated[b], n_spec)) << "lane " << b;
    EXPECT_TRUE(same_bits(im_rot, b, im, rotated[b], n_spec)) << "lane " << b;
  }

  // One frame in every lane, as a short batch pads its unused lanes.
  const int all_two[frame_batch] = {2, 2, 2, 2, 2, 2, 2, 2};
  AlignedBuffer re_two, im_two;
  run_batch(setup, frames, all_two, re_two, im_two);
  for (int b = 0; b < frame_batch; ++b) {
    EXPECT_TRUE(same_bits(re_two, b, re, 2, n_spec)) << "lane " << b;
    EXPECT_TRUE(same_bits(im_two, b, im, 2, n_spec)) << "lane " << b;
  }
}

TEST_P(LaneSize, ChangingOneFrameLeavesTheOtherLanesAlone) {
  const FftSetup& setup = get_fft_setup(GetParam());
  const std::size_t n = static_cast<std::size_t>(setup.n), n_spec = n / 2 + 1;
  std::vector<std::vector<float>> frames = random_frames(n, 8);
  AlignedBuffer re, im;
  run_batch(setup, frames, kIdentity, re, im);
  for (float& x : frames[5]) x = 1e6f * x + 3.0f;
  AlignedBuffer re2, im2;
  run_batch(setup, frames, kIdentity, re2, im2);
  for (int b = 0; b < frame_batch; ++b) {
    if (b == 5) {
      EXPECT_FALSE(same_bits(re2, b, re, b, n_spec)) << "the changed lane did not change";
    } else {
      EXPECT_TRUE(same_bits(re2, b, re, b, n_spec)) << "lane " << b;
      EXPECT_TRUE(same_bits(im2, b, im, b, n_spec)) << "lane " << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LaneSize, ::testing::ValuesIn(kLaneSizes), size_name);

// Frames at byte offsets that are no multiple of a float's size (a NumPy view at an odd offset
// reaches the engine as is): every SIMD path reads them through unaligned loads or byte copies,
// never a misaligned float lvalue (UBSan checks this under scripts/sanitize), and gets what the
// aligned copies give. Sizes cover the scalar packing (n < 16) and the transposed loads.
TEST(RealBatch, FramesAtOddByteOffsetsMatchAlignedCopies) {
  for (int32_t k : {1, 2, 3, 4, 5, 6, 10}) {
    const FftSetup& setup = get_fft_setup(k);
    const std::size_t n = static_cast<std::size_t>(setup.n), n_spec = n / 2 + 1;
    const std::vector<std::vector<float>> frames = random_frames(n, 3 + k);
    AlignedBuffer re, im;
    run_batch(setup, frames, kIdentity, re, im);
    for (std::size_t offset : {1, 2, 3}) {
      std::vector<unsigned char> bytes(frame_batch * n * sizeof(float) + offset);
      const float* in_place[frame_batch];
      for (int b = 0; b < frame_batch; ++b) {
        unsigned char* at = bytes.data() + offset + b * n * sizeof(float);
        std::memcpy(at, frames[b].data(), n * sizeof(float));
        in_place[b] = reinterpret_cast<const float*>(at);
      }
      AlignedBuffer re2(n_spec * frame_batch), im2(n_spec * frame_batch);
      AlignedBuffer work(fft_real_batch_work_size(setup));
      fft_real_batch(setup, in_place, re2.data(), im2.data(), work.data());
      for (int b = 0; b < frame_batch; ++b) {
        EXPECT_TRUE(same_bits(re2, b, re, b, n_spec) && same_bits(im2, b, im, b, n_spec))
            << "n " << n << ", offset " << offset << ", lane " << b;
      }
    }
  }
}

// Frames read in place from a signal at any offset (the frame transform's hop need not keep
// them aligned) give what aligned copies give.
TEST(RealBatch, UnalignedOverlappingFramesMatchAlignedCopies) {
  const int32_t k = 9;
  const std::size_t n = 512, hop = 61;
  const FftSetup& setup = get_fft_setup(k);
  const std::vector<float> signal = test_support::uniform_noise(n + hop * frame_batch + 8, 5);
  std::vector<std::vector<float>> copies;
  const float* in_place[frame_batch];
  for (int b = 0; b < frame_batch; ++b) {
    const float* start = signal.data() + 1 + b * hop;
    in_place[b] = start;
    copies.emplace_back(start, start + n);
  }
  AlignedBuffer re, im;
  run_batch(setup, copies, kIdentity, re, im);
  const std::size_t n_spec = n / 2 + 1;
  AlignedBuffer re2(n_spec * frame_batch), im2(n_spec * frame_batch);
  AlignedBuffer work(fft_real_batch_work_size(setup));
  fft_real_batch(setup, in_place, re2.data(), im2.data(), work.data());
  for (int b = 0; b < frame_batch; ++b) {
    EXPECT_TRUE(same_bits(re2, b, re, b, n_spec)) << "lane " << b;
    EXPECT_TRUE(same_bits(im2, b, im, b, n_spec)) << "lane " << b;
  }
}

TEST(RealBatch, ThreadsSharingASetupGetIdenticalResults) {
  for (int32_t k : {10, 17}) {
    const FftSetup& setup = get_fft_setup(k);
    const std::size_t n_spec = static_cast<std::size_t>(setup.n / 2 + 1);
    const std::vector<std::vector<float>> frames = random_frames(static_cast<std::size_t>(setup.n), 9);
    AlignedBuffer re, im;
    run_batch(setup, frames, kIdentity, re, im);
    constexpr int n_threads = 8;
    std::vector<AlignedBuffer> res(n_threads), ims(n_threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < n_threads; ++i) {
      threads.emplace_back([&, i] { run_batch(setup, frames, kIdentity, res[i], ims[i]); });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < n_threads; ++i) {
      for (int b = 0; b < frame_batch; ++b) {
        EXPECT_TRUE(same_bits(res[i], b, re, b, n_spec)) << "k " << k << " thread " << i;
        EXPECT_TRUE(same_bits(ims[i], b, im, b, n_spec)) << "k " << k << " thread " << i;
      }
    }
  }
}

// ---- Every SIMD build against the baseline ----

// One build of the kernels, called directly, and the path whose entry points run it.
struct KernelBuild {
  const char* name;
  SimdPath path;
  void (*real_batch)(const detail::FftTables&, const float* const[frame_batch], float*, float*, float*);
  void (*complex_forward)(const detail::FftTables&, int32_t, float*, float*, float*);
  void (*real_post_doubled)(const detail::FftTables&, float*, float*);
};

std::vector<KernelBuild> wide_builds() {
  std::vector<KernelBuild> builds;
#if defined(VELMORAND_HAVE_AVX2_PATH)
  if (avx2_path_available()) {
    builds.push_back({"avx2", SimdPath::avx2, detail::real_batch_avx2, detail::complex_forward_avx2,
                      detail::real_post_doubled_avx2});
  }
#endif
#if defined(VELMORAND_HAVE_AVX512_PATH)
  if (avx512_path_available()) {
    builds.push_back({"avx512", SimdPath::avx512, detail::real_batch_avx512,
                      detail::complex_forward_avx512, detail::real_post_doubled_avx512});
  }
#endif
  return builds;
}

class SimdPaths : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    if (wide_builds().empty()) GTEST_SKIP() << "this build or processor has only the portable path";
  }
  void TearDown() override { velmorand::detail::force_simd_path(std::nullopt); }
};

// Frames of random data at ordinary scale, tiny enough for subnormal intermediates, huge enough
// that squares would overflow, and with exact zeros: a path that flushed subnormals, reordered a
// sum or fused a multiply-add would differ somewhere.
std::vector<std::vector<float>> testing_frames(std::size_t n) {
  std::vector<std::vector<float>> frames = random_frames(n, 11);
  for (float& x : frames[3]) x *= 1e-36f;
  for (float& x : frames[5]) x *= 1e30f;
  for (std::size_t j = 0; j < n; j += 3) frames[6][j] = 0.0f;
  return frames;
}

TEST_P(SimdPaths, BatchBuildsAgreeBitForBit) {
  const FftSetup& setup = get_fft_setup(GetParam());
  if (setup.n < 2) GTEST_SKIP() << "n = 1 runs no kernel";
  const std::size_t n = static_cast<std::size_t>(setup.n), n_spec = n / 2 + 1;
  const std::vector<std::vector<float>> frames = testing_frames(n);
  const float* ptrs[frame_batch];
  for (int b = 0; b < frame_batch; ++b) ptrs[b] = frames[b].data();
  const detail::FftTables t = detail::tables_of(setup);
  AlignedBuffer work(fft_real_batch_work_size(setup));
  AlignedBuffer re_p, im_p;
  for (AlignedBuffer* buf : {&re_p, &im_p}) buf->assign_zeros(n_spec * frame_batch);
  detail::real_batch_portable(t, ptrs, re_p.data(), im_p.data(), work.data());
  for (const KernelBuild& build : wide_builds()) {
    AlignedBuffer re_w, im_w;
    for (AlignedBuffer* buf : {&re_w, &im_w}) buf->assign_zeros(n_spec * frame_batch);
    build.real_batch(t, ptrs, re_w.data(), im_w.data(), work.data());
    for (int b = 0; b < frame_batch; ++b) {
      EXPECT_TRUE(same_bits(re_p, b, re_w, b, n_spec)) << build.name << ", lane " << b;
      EXPECT_TRUE(same_bits(im_p, b, im_w, b, n_spec)) << build.name << ", lane " << b;
    }
    // And the public entry point takes the path it is told to: the forced path gives the
    // kernel's bits (checked against the others above), the automatic one the best path's.
    velmorand::detail::force_simd_path(build.path);
    ASSERT_EQ(active_simd_path(), build.path);
    AlignedBuffer re_f, im_f;
    run_batch(setup, frames, kIdentity, re_f, im_f);
    for (int b = 0; b < frame_batch; ++b) {
      EXPECT_TRUE(same_bits(re_f, b, re_w, b, n_spec) && same_bits(im_f, b, im_w, b, n_spec))
          << build.name << " forced, lane " << b;
    }
  }
  velmorand::detail::force_simd_path(SimdPath::portable);
  ASSERT_EQ(active_simd_path(), SimdPath::portable);
  AlignedBuffer re_f, im_f;
  run_batch(setup, frames, kIdentity, re_f, im_f);
  for (int b = 0; b < frame_batch; ++b) {
    EXPECT_TRUE(same_bits(re_f, b, re_p, b, n_spec) && same_bits(im_f, b, im_p, b, n_spec)) << "lane " << b;
  }
}

TEST_P(SimdPaths, SingleTransformsAgreeBitForBit) {
  const FftSetup& setup = get_fft_setup(GetParam());
  const std::size_t n = static_cast<std::size_t>(setup.n);
  const std::vector<float> re0 = test_support::uniform_noise(n, 21), im0 = test_support::uniform_noise(n, 22);
  struct Result {
    std::vector<float> complex_re, complex_im, real_re, real_im;
  };
  auto run = [&](SimdPath path) {
    velmorand::detail::force_simd_path(path);
    Result r{re0, im0, {}, {}};
    fft_complex_forward(setup, SplitComplex{r.complex_re.data(), r.complex_im.data()});
    if (n >= 2) {
      r.real_re.resize(n / 2);
      r.real_im.resize(n / 2);
      pack_real_to_split(re0.data(), SplitComplex{r.real_re.data(), r.real_im.data()},
                         static_cast<int32_t>(n / 2));
      fft_real_forward(setup, SplitComplex{r.real_re.data(), r.real_im.data()});
    }
    return r;
  };
  auto bits_equal = [](const std::vector<float>& x, const std::vector<float>& y) {
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0);
  };
  const Result p = run(SimdPath::portable);
  for (const KernelBuild& build : wide_builds()) {
    const Result w = run(build.path);
    EXPECT_TRUE(bits_equal(p.complex_re, w.complex_re) && bits_equal(p.complex_im, w.complex_im)) << build.name;
    EXPECT_TRUE(bits_equal(p.real_re, w.real_re) && bits_equal(p.real_im, w.real_im)) << build.name;
    // The kernels themselves, side by side (the entry point might pick one build twice).
    if (setup.log2n >= 6) {
      const detail::FftTables t = detail::tables_of(setup);
      std::vector<float> pr = re0, pi = im0, wr = re0, wi = im0, scratch(2 * n);
      detail::complex_forward_portable(t, setup.log2n, pr.data(), pi.data(), scratch.data());
      build.complex_forward(t, setup.log2n, wr.data(), wi.data(), scratch.data());
      EXPECT_TRUE(bits_equal(pr, wr) && bits_equal(pi, wi)) << build.name;
      EXPECT_TRUE(bits_equal(wr, w.complex_re)) << build.name << ": the entry point does not run the kernel";
      // The real post-pass alone, on the same packed spectrum.
      std::vector<float> qr = p.real_re, qi = p.real_im, vr = p.real_re, vi = p.real_im;
      detail::real_post_doubled_portable(t, qr.data(), qi.data());
      build.real_post_doubled(t, vr.data(), vi.data());
      EXPECT_TRUE(bits_equal(qr, vr) && bits_equal(qi, vi)) << build.name << " post-pass";
    }
  }
}

const int32_t kPathSizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20};
INSTANTIATE_TEST_SUITE_P(Sizes, SimdPaths, ::testing::ValuesIn(kPathSizes), size_name);

// ---- The batch pruned to a band of bins ----

// A pruned batch in one build: lanes frames, bins begin .. end - 1 kept.
struct KeptBuild {
  const char* name;
  int lanes;
  void (*run)(const detail::FftTables&, const float* const*, float*, float*, float*, int64_t, int64_t);
};

std::vector<KeptBuild> kept_builds() {
  std::vector<KeptBuild> builds{{"portable", frame_batch, detail::real_batch_kept_portable}};
#if defined(VELMORAND_HAVE_AVX2_PATH)
  if (avx2_path_available()) builds.push_back({"avx2", frame_batch, detail::real_batch_kept_avx2});
#endif
#if defined(VELMORAND_HAVE_AVX512_PATH)
  if (avx512_path_available()) {
    builds.push_back({"avx512", frame_batch, detail::real_batch_kept_avx512});
    builds.push_back({"avx512 wide", frame_batch_wide, detail::real_batch_kept_wide_avx512});
  }
#endif
  return builds;
}

class PrunedBatch : public ::testing::TestWithParam<int32_t> {
 protected:
  void TearDown() override { velmorand::detail::force_simd_path(std::nullopt); }
};

// Every build, for bands at the edges, inside, of one bin and empty: the kept bins (and bins 0
// and n/2) carry exactly the bits of the whole baseline batch, and every bin that is neither kept
// nor the mirror n/2 - k of a kept k (computed in the same step) is left as it was (a NaN put
// there before), so the pruned work is really skipped. Frames 8 .. 15 of the wide batch repeat frames 0 .. 7 in another
// order, so that a lane's bits are checked away from its position in the eight-frame batch.
TEST_P(PrunedBatch, KeptBinsHaveTheWholeBatchsBitsInEveryBuild) {
  const FftSetup& setup = get_fft_setup(GetParam());
  if (setup.n < 2) GTEST_SKIP() << "n = 1 runs no kernel";
  const int64_t n_spec = setup.n / 2 + 1, m = setup.n / 2;
  const std::vector<std::vector<float>> frames = testing_frames(static_cast<std::size_t>(setup.n));
  const detail::FftTables t = detail::tables_of(setup);
  AlignedBuffer whole_re, whole_im;
  for (AlignedBuffer* buf : {&whole_re, &whole_im}) buf->assign_zeros(static_cast<std::size_t>(n_spec) * frame_batch);
  const float* eight[frame_batch];
  for (int b = 0; b < frame_batch; ++b) eight[b] = frames[b].data();
  AlignedBuffer work(fft_real_batch_wide_work_size(setup));
  detail::real_batch_portable(t, eight, whole_re.data(), whole_im.data(), work.data());

  const int64_t bands[][2] = {{0, n_spec}, {0, 1}, {m, n_spec}, {m / 4, m / 2 + 1}, {m / 2, m / 2 + 1},
                              {m / 3, m - m / 5}, {1, m}, {0, 0}, {m / 2, m / 2}};
  const float sentinel = std::numeric_limits<float>::quiet_NaN();
  for (const KeptBuild& build : kept_builds()) {
    const float* ptrs[frame_batch_wide];
    int frame_of_lane[frame_batch_wide];
    for (int b = 0; b < build.lanes; ++b) {
      frame_of_lane[b] = b < frame_batch ? b : (5 * b + 3) % frame_batch;
      ptrs[b] = frames[frame_of_lane[b]].data();
    }
    for (const auto& band : bands) {
      const int64_t begin = band[0], end = band[1];
      std::vector<float> re(static_cast<std::size_t>(n_spec * build.lanes), sentinel), im = re;
      build.run(t, ptrs, re.data(), im.data(), work.data(), begin, end);
      int mismatched = 0, touched = 0;
      for (int64_t bin = 0; bin < n_spec; ++bin) {
        const bool kept = (bin >= begin && bin < end) || bin == 0 || bin == m;
        for (int b = 0; b < build.lanes; ++b) {
          const float* got_re = &re[static_cast<std::size_t>(bin * build.lanes + b)];
          const float* got_im = &im[static_cast<std::size_t>(bin * build.lanes + b)];
          const std::size_t at = static_cast<std::size_t>(bin * frame_batch + frame_of_lane[b]);
          if (kept) {
            mismatched += std::memcmp(got_re, &whole_re[at], sizeof(float)) != 0 ||
                          std::memcmp(got_im, &whole_im[at], sizeof(float)) != 0;
          } else if (!(m - bin >= begin && m - bin < end)) {
            touched += !std::isnan(*got_re) || !std::isnan(*got_im);
          }
        }
      }
      EXPECT_EQ(mismatched, 0) << build.name << ", bins [" << begin << ", " << end << ")";
      EXPECT_EQ(touched, 0) << build.name << ", bins [" << begin << ", " << end << ")";
    }
  }
}

// The entry points on every path this machine runs: a BinRange reaches the kernels clamped to
// the spectrum (a range past n/2 or below 0 keeps what lies inside), and the wide entry point's
// fallback (two eight-frame batches off AVX-512) prunes alike.
TEST_P(PrunedBatch, EntryPointsKeepTheWholeSpectrumsBitsOnEveryPath) {
  const FftSetup& setup = get_fft_setup(GetParam());
  const int32_t n_spec = setup.n / 2 + 1;
  const std::vector<std::vector<float>> frames = testing_frames(static_cast<std::size_t>(setup.n));
  const float* ptrs[frame_batch_wide];
  for (int b = 0; b < frame_batch_wide; ++b) ptrs[b] = frames[b % frame_batch].data();
  const BinRange range{-3, n_spec / 2 + 2};  // clamped to 0 .. n_spec / 2 + 1
  std::vector<SimdPath> paths{SimdPath::portable};
  if (avx2_path_available()) paths.push_back(SimdPath::avx2);
  if (avx512_path_available()) paths.push_back(SimdPath::avx512);
  for (const SimdPath path : paths) {
    velmorand::detail::force_simd_path(path);
    AlignedBuffer whole_re, whole_im, kept_re, kept_im, work(fft_real_batch_wide_work_size(setup));
    for (AlignedBuffer* buf : {&whole_re, &whole_im, &kept_re, &kept_im}) {
      buf->assign_zeros(static_cast<std::size_t>(n_spec) * frame_batch_wide);
    }
    fft_real_batch_wide(setup, ptrs, whole_re.data(), whole_im.data(), work.data());
    fft_real_batch_wide(setup, ptrs, kept_re.data(), kept_im.data(), work.data(), range);
    const SplitComplex in_work = fft_real_batch_wide_into_work(setup, ptrs, work.data(), range);
    AlignedBuffer eight_re, eight_im, eight_work(fft_real_batch_work_size(setup));
    for (AlignedBuffer* buf : {&eight_re, &eight_im}) buf->assign_zeros(static_cast<std::size_t>(n_spec) * frame_batch);
    fft_real_batch(setup, ptrs, eight_re.data(), eight_im.data(), eight_work.data(), range);
    const int32_t end = std::min(n_spec, range.end);
    int mismatched = 0;
    for (int32_t bin = 0; bin < end; ++bin) {
      for (int b = 0; b < frame_batch_wide; ++b) {
        const std::size_t at = static_cast<std::size_t>(bin) * frame_batch_wide + b;
        const std::size_t at8 = static_cast<std::size_t>(bin) * frame_batch + b % frame_batch;
        for (const float* got : {&kept_re[at], &in_work.re[at], &eight_re[at8]}) {
          const float* want = got == &eight_re[at8] ? &whole_re[bin * frame_batch_wide + b % frame_batch] : &whole_re[at];
          mismatched += std::memcmp(got, want, sizeof(float)) != 0;
        }
        for (const float* got : {&kept_im[at], &in_work.im[at], &eight_im[at8]}) {
          const float* want = got == &eight_im[at8] ? &whole_im[bin * frame_batch_wide + b % frame_batch] : &whole_im[at];
          mismatched += std::memcmp(got, want, sizeof(float)) != 0;
        }
      }
    }
    EXPECT_EQ(mismatched, 0) << simd_path_name(path);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PrunedBatch, ::testing::ValuesIn(kPathSizes), size_name);

// The seam refuses what the processor cannot run, and the names are the documented ones.
TEST(SimdDispatch, NamesAndAvailability) {
  EXPECT_STREQ(simd_path_name(SimdPath::portable), "portable");
  EXPECT_STREQ(simd_path_name(SimdPath::avx2), "avx2");
  EXPECT_STREQ(simd_path_name(SimdPath::avx512), "avx512");
  EXPECT_TRUE(simd_path_available(SimdPath::portable));
  // Tiers: AVX-512 implies AVX2.
  if (avx512_path_available()) {
    EXPECT_TRUE(avx2_path_available());
  }
  const SimdPath best = active_simd_path();
  EXPECT_TRUE(simd_path_available(best));
  for (SimdPath path : {SimdPath::avx2, SimdPath::avx512}) {
    if (simd_path_available(path)) continue;
    EXPECT_THROW(velmorand::detail::force_simd_path(path), std::invalid_argument) << simd_path_name(path);
    EXPECT_EQ(active_simd_path(), best) << "a refused force changed the path";
  }
  velmorand::detail::force_portable_simd(true);
  EXPECT_EQ(active_simd_path(), SimdPath::portable);
  velmorand::detail::force_portable_simd(false);
  EXPECT_EQ(active_simd_path(), best);
#if defined(VELMORAND_HAVE_AVX512_PATH) && defined(__x86_64__)
  __builtin_cpu_init();
  const bool cpu_has_avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                              __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
  EXPECT_EQ(avx512_path_available(), cpu_has_avx512);
#endif
}

}  // namespace
}  // namespace velmorand::fft
