// The kernel product's builds against the scalar sum of frame_product.h, lane by lane and bit
// for bit: the eight-lane baseline and AVX2 builds and the sixteen-lane AVX-512 build, which must
// give each frame what the eight-lane builds give it.
#include "engine/frame_product.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_dispatch.h"

namespace velmorand::detail {
namespace {

// A sparse kernel over n_spec bins: row 0 empty, row 1 one entry, the others random entries on
// ascending columns (the last row reaching the Nyquist bin).
struct Kernel {
  std::vector<int32_t> row_offsets{0}, columns;
  std::vector<float> values;
  int32_t n_rows = 0;
};

Kernel random_kernel(int32_t n_spec, int32_t n_rows, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::bernoulli_distribution keep(0.3);
  Kernel k;
  k.n_rows = n_rows;
  for (int32_t r = 0; r < n_rows; ++r) {
    for (int32_t c = 0; r > 0 && c < n_spec; ++c) {
      const bool take = r == 1 ? c == n_spec / 2 : (keep(rng) || (r == n_rows - 1 && c == n_spec - 1));
      if (!take) continue;
      k.columns.push_back(c);
      k.values.push_back(value(rng));
      k.values.push_back(value(rng));
    }
    k.row_offsets.push_back(static_cast<int32_t>(k.columns.size()));
  }
  return k;
}

// Lane-interleaved spectra of `lanes` frames: random values, with subnormal (lane 3), huge
// (lane 9 % lanes) and zero (lane 6) spectra among them.
std::vector<float> random_spectrum(int32_t n_spec, int lanes, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> s(static_cast<std::size_t>(n_spec) * lanes);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int lane = static_cast<int>(i % lanes);
    s[i] = dist(rng) * (lane == 3 ? 1e-38f : (lane == 9 % lanes ? 1e30f : 1.0f));
    if (lane == 6) s[i] = 0.0f;
  }
  return s;
}

// The product of frame_product.h, in the documented order, for one row and one lane.
void scalar_row(const Kernel& k, const std::vector<float>& re, const std::vector<float>& im, int lanes,
                int32_t r, int lane, float* out_re, float* out_im) {
  float a_re = 0.0f, a_im = 0.0f;
  for (int32_t e = k.row_offsets[r]; e < k.row_offsets[r + 1]; ++e) {
    const std::size_t at = static_cast<std::size_t>(k.columns[e]) * lanes + lane;
    const float v_re = k.values[2 * e], v_im = k.values[2 * e + 1];
    const float p1 = re[at] * v_re, p2 = im[at] * v_im, p3 = re[at] * v_im, p4 = im[at] * v_re;
    a_re = (a_re + p1) - p2;
    a_im = (a_im + p3) + p4;
  }
  *out_re = a_re;
  *out_im = a_im;
}

struct Build {
  const char* name;
  int lanes;
  void (*product)(const KernelProductArgs&);
  bool one_lane = false;  // computes lane 0 alone: n_valid_lanes is 1
};

std::vector<Build> builds() {
  std::vector<Build> b{{"portable", product_lanes, kernel_product_portable}};
#if defined(VELMORAND_HAVE_AVX2_PATH)
  if (avx2_path_available()) b.push_back({"avx2", product_lanes, kernel_product_avx2});
  if (avx2_path_available()) b.push_back({"avx2 lane 0", product_lanes, kernel_product_lane0_avx2, true});
#endif
#if defined(VELMORAND_HAVE_AVX512_PATH)
  if (avx512_path_available()) b.push_back({"avx512 wide", product_lanes_wide, kernel_product_wide_avx512});
#endif
  return b;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every build, with full and short batches (lanes past n_valid must keep the sentinel), equals
// the scalar sum lane by lane; a row is written at its row_stride.
TEST(KernelProduct, EveryBuildEqualsTheScalarSumInEveryValidLane) {
  const int32_t n_spec = 129, row_stride = 40;
  const Kernel k = random_kernel(n_spec, 7, 3);
  for (const Build& build : builds()) {
    const std::vector<float> re = random_spectrum(n_spec, build.lanes, 11);
    const std::vector<float> im = random_spectrum(n_spec, build.lanes, 12);
    for (int32_t n_valid : {build.lanes, build.lanes - 1, 9, 8, 1}) {
      if (n_valid > build.lanes || (build.one_lane && n_valid != 1)) continue;
      const float nan = std::numeric_limits<float>::quiet_NaN();
      std::vector<float> out_re(static_cast<std::size_t>(k.n_rows) * row_stride, nan), out_im = out_re;
      KernelProductArgs args{k.row_offsets.data(), k.columns.data(), k.values.data(), k.n_rows,
                             re.data(), im.data(), out_re.data(), out_im.data(), row_stride, n_valid};
      build.product(args);
      for (int32_t r = 0; r < k.n_rows; ++r) {
        for (int lane = 0; lane < row_stride; ++lane) {
          const float got_re = out_re[static_cast<std::size_t>(r) * row_stride + lane];
          const float got_im = out_im[static_cast<std::size_t>(r) * row_stride + lane];
          if (lane >= n_valid) {
            EXPECT_TRUE(std::isnan(got_re) && std::isnan(got_im))
                << build.name << ": lane " << lane << " written with " << n_valid << " valid";
            continue;
          }
          float want_re, want_im;
          scalar_row(k, re, im, build.lanes, r, lane, &want_re, &want_im);
          EXPECT_TRUE(same_bits(got_re, want_re) && same_bits(got_im, want_im))
              << build.name << ", row " << r << ", lane " << lane << ", " << n_valid << " valid";
        }
      }
    }
  }
}

// The one-frame build reads lane 0 of the eight-lane spectrum: given the spectrum from lane b
// on, it must give lane b's scalar sum, for the subnormal, huge and zero lanes too, and with
// rows of every length side by side (the kernel's rows 0 and 1 hold none and one entry).
TEST(KernelProduct, TheOneFrameBuildEqualsTheScalarSumOfEveryLane) {
#if defined(VELMORAND_HAVE_AVX2_PATH)
  if (!avx2_path_available()) GTEST_SKIP() << "no AVX2";
  const int32_t n_spec = 129, row_stride = 3;
  for (int32_t n_rows : {1, 4, 7, 12}) {
    const Kernel k = random_kernel(n_spec, n_rows, 20 + n_rows);
    const std::vector<float> re = random_spectrum(n_spec, product_lanes, 21);
    const std::vector<float> im = random_spectrum(n_spec, product_lanes, 22);
    for (int lane = 0; lane < product_lanes; ++lane) {
      std::vector<float> out_re(static_cast<std::size_t>(n_rows) * row_stride), out_im = out_re;
      KernelProductArgs args{k.row_offsets.data(), k.columns.data(), k.values.data(), k.n_rows,
                             re.data() + lane, im.data() + lane, out_re.data(), out_im.data(), row_stride, 1};
      kernel_product_lane0_avx2(args);
      for (int32_t r = 0; r < n_rows; ++r) {
        float want_re, want_im;
        scalar_row(k, re, im, product_lanes, r, lane, &want_re, &want_im);
        EXPECT_TRUE(same_bits(out_re[static_cast<std::size_t>(r) * row_stride], want_re) &&
                    same_bits(out_im[static_cast<std::size_t>(r) * row_stride], want_im))
            << n_rows << " rows, row " << r << ", lane " << lane;
      }
    }
  }
#else
  GTEST_SKIP() << "no AVX2 build";
#endif
}

}  // namespace
}  // namespace velmorand::detail
