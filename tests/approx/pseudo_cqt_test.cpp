/*
 * Checks an approximate constant-Q magnitude transform, and a hybrid that takes its lower rows
 * from the full transform, on a synthetic two-tone signal. The whole-transform tests build a
 * signal and a request, then compare matrices exactly across thread counts, across SIMD paths or
 * against the full transform. The batch test goes below that level: it feeds pseudo-random spectra
 * and a small sparse matrix to each SIMD kernel and expects the results of a scalar loop written
 * out here. Matrices are row-major, one row per bin and one column per frame.
 */
#include "approx/pseudo_cqt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "approx/pseudo_batch.h"
#include "chroma/magnitude.h"
#include "common/cpu_dispatch.h"
#include "support/scoped_settings.h"

namespace velmorand::approx {
namespace {

std::vector<float> tones(int64_t n, double sr) {
  std::vector<float> y(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const double t = i / sr;
    y[static_cast<std::size_t>(i)] =
        static_cast<float>(0.5 * std::sin(6.283185307179586 * 220.0 * t) + 0.3 * std::sin(6.283185307179586 * 1500.0 * t));
  }
  return y;
}

CqtParams request(int32_t hop) {
  CqtParams p;
  p.hop = hop;
  p.n_bins = 72;
  return p;
}

TEST(PseudoCqt, ShapeAndPeaksAtTheTones) {
  const std::vector<float> y = tones(22050, 22050.0);
  const FloatMatrix m = pseudo_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), request(512));
  ASSERT_EQ(m.rows, 72);
  // One frame per whole hop plus one: 22050 / 512 is 43, so 44 columns.
  ASSERT_EQ(m.cols, 22050 / 512 + 1);
  // 220 Hz is A3, bin 33 from C1; 1500 Hz is near bin 66, so the strongest of the first 60
  // bins of a middle frame is bin 33.
  const int32_t t = m.cols / 2;
  int32_t best = 0;
  for (int32_t k = 1; k < 60; ++k)
    if (m.data[static_cast<std::size_t>(k) * m.cols + t] > m.data[static_cast<std::size_t>(best) * m.cols + t]) best = k;
  EXPECT_EQ(best, 33);
}

TEST(PseudoCqt, SameResultWhateverTheThreadCount) {
  const std::vector<float> y = tones(200000, 22050.0);
  setenv("VELMORAND_THREADS", "1", 1);
  const FloatMatrix one = pseudo_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), request(128));
  const FloatMatrix hybrid_one = hybrid_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), request(128));
  setenv("VELMORAND_THREADS", "9", 1);
  const FloatMatrix nine = pseudo_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), request(128));
  const FloatMatrix hybrid_nine = hybrid_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), request(128));
  // Unset before the comparisons, so that later tests in this process do not inherit nine threads.
  unsetenv("VELMORAND_THREADS");
  EXPECT_EQ(one.data, nine.data);
  EXPECT_EQ(hybrid_one.data, hybrid_nine.data);
}

// The builds given, all of `lanes` frames, against the contract's scalar arithmetic.
using PseudoBatchBuild = void (*)(const detail::PseudoBatchArgs&);

// Spectra are stored bin by bin with the lanes side by side, so bin m of lane b is at m * lanes +
// b. The expected magnitudes are computed once; the expected rows are rebuilt for each count of
// valid lanes.
void expect_builds_give_the_scalar_arithmetic(const int lanes, const std::vector<PseudoBatchBuild>& builds) {
  const int32_t n_half = 65;
  std::vector<float> re(static_cast<std::size_t>(n_half) * lanes), im(re.size());
  uint32_t state = 7;
  // A fixed seed makes every run identical. The top 24 bits convert to float exactly, and scaling
  // by 2^-23 and subtracting 1 gives values in [-1, 1); 8388608, for example, becomes 0.
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) * (1.0f / 8388608.0f) - 1.0f;
  };
  for (float& v : re) v = next();
  for (float& v : im) v = next();
  const std::vector<int32_t> used = {0, 1, 2, 7, 30, 31, 63, 64};
  // Rows: 0 entries, 1, 5, 2, 9, 0, 3 (seven rows: a group of four and one of three).
  const std::vector<int32_t> lengths = {0, 1, 5, 2, 9, 0, 3};
  std::vector<int32_t> offsets = {0}, columns;
  std::vector<float> values;
  for (const int32_t length : lengths) {
    for (int32_t k = 0; k < length; ++k) {
      // offsets already holds its leading 0, so its size is the row number plus one. Row 2
      // therefore takes indices 3, 6, 1, 4, 7, which are bins 7, 63, 1, 30, 64: columns need not
      // ascend. The nine-entry row wraps round the eight used bins and names bin 31 twice.
      columns.push_back(used[static_cast<std::size_t>((k * 3 + offsets.size()) % used.size())]);
      values.push_back(next());
    }
    // The offsets end as 0, 0, 1, 6, 8, 17, 17, 20; an empty row is two equal neighbours.
    offsets.push_back(static_cast<int32_t>(columns.size()));
  }
  const int32_t n_rows = static_cast<int32_t>(lengths.size());
  // Three spare floats after each row keep their -7, so a write beyond a row's lanes shows up.
  const int64_t stride = lanes + 3;

  // The contract's formula, one lane at a time.
  std::vector<float> magnitude(re.size(), 0.0f), want(static_cast<std::size_t>(n_rows * stride), -7.0f);
  for (const int32_t m : used) {
    // A neighbour outside the half spectrum is the conjugate of its mirror image: bin -1 reads bin
    // 1 and bin 65 reads bin 63, with the imaginary sign flipped. At bin 0 the two imaginary
    // neighbours thus cancel and hm is half of im.
    const int32_t below = m > 0 ? m - 1 : 1, above = m < n_half - 1 ? m + 1 : n_half - 2;
    const float sb = m > 0 ? 1.0f : -1.0f, sa = m < n_half - 1 ? 1.0f : -1.0f;
    for (int b = 0; b < lanes; ++b) {
      const auto at = [&](int32_t bin) { return static_cast<std::size_t>(bin * lanes + b); };
      // The neighbours are added before they are scaled. Float arithmetic is not associative, so
      // regrouping this could change the last bits and break the exact comparison.
      const float hr = 0.5f * re[at(m)] - 0.25f * (re[at(below)] + re[at(above)]);
      const float hm = 0.5f * im[at(m)] - 0.25f * (sb * im[at(below)] + sa * im[at(above)]);
      magnitude[at(m)] = std::sqrt(hr * hr + hm * hm);
    }
  }
  for (const int32_t n_valid : {lanes, 3}) {
    for (int32_t r = 0; r < n_rows; ++r) {
      for (int b = 0; b < lanes; ++b) {
        // Entries are added in stored order, starting from zero, so an empty row must still write
        // 0 to its valid lanes.
        float sum = 0.0f;
        for (int32_t e = offsets[static_cast<std::size_t>(r)]; e < offsets[static_cast<std::size_t>(r) + 1]; ++e) {
          sum = sum + values[static_cast<std::size_t>(e)] *
                          magnitude[static_cast<std::size_t>(columns[static_cast<std::size_t>(e)] * lanes + b)];
        }
        want[static_cast<std::size_t>(r * stride + b)] = b < n_valid ? sum : -7.0f;
      }
    }
    for (std::size_t i = 0; i < builds.size(); ++i) {
      // Fresh buffers for each build, so one build's output cannot stand in for what another
      // failed to write.
      std::vector<float> got_magnitude(re.size(), 0.0f), got(want.size(), -7.0f);
      detail::PseudoBatchArgs args;
      args.spec_re = re.data();
      args.spec_im = im.data();
      args.n_half = n_half;
      args.used = used.data();
      args.n_used = static_cast<int32_t>(used.size());
      args.magnitude = got_magnitude.data();
      args.row_offsets = offsets.data();
      args.columns = columns.data();
      args.values = values.data();
      args.n_rows = n_rows;
      args.out = got.data();
      args.row_stride = stride;
      args.n_valid_lanes = n_valid;
      builds[i](args);
      // The magnitudes are expected in all lanes even when only three are valid; the valid count
      // limits just the row output. Bins not in used must stay 0.
      EXPECT_EQ(got_magnitude, magnitude) << "build " << i;
      EXPECT_EQ(got, want) << "build " << i << ", " << n_valid << " valid lanes";
    }
  }
}

// Every SIMD path's batch arithmetic gives the scalar formula's bits, for full and short
// batches, the mirrored first and last bins and rows of every length (none, one, many, rows
// shorter and longer than their neighbours in a group of four); lanes past the valid ones are
// left alone. The eight-frame builds and the sixteen-frame one.
TEST(PseudoBatch, EveryPathEqualsTheScalarArithmetic) {
  std::vector<PseudoBatchBuild> eight = {detail::pseudo_batch_portable};
#if defined(VELMORAND_HAVE_AVX2_PATH)
  // The macro keeps the name out where that build is not compiled in; the run-time check keeps its
  // instructions off a CPU that lacks them.
  if (simd_path_available(SimdPath::avx2)) eight.push_back(detail::pseudo_batch_avx2);
#endif
#if defined(VELMORAND_HAVE_AVX512_PATH)
  if (simd_path_available(SimdPath::avx512)) eight.push_back(detail::pseudo_batch_avx512);
#endif
  expect_builds_give_the_scalar_arithmetic(detail::pseudo_lanes, eight);
#if defined(VELMORAND_HAVE_AVX512_PATH)
  if (simd_path_available(SimdPath::avx512)) {
    // A separate call, because the lane count sets the data layout shared by all builds in one
    // call.
    expect_builds_give_the_scalar_arithmetic(detail::pseudo_lanes_wide, {detail::pseudo_batch_wide_avx512});
  }
#endif
}

// The whole transform gives the same bits on every SIMD path.
TEST(PseudoCqt, SameResultOnEverySimdPath) {
  const std::vector<float> y = tones(60000, 22050.0);
  CqtParams p = request(256);
  p.window = WindowSpec{WindowKind::hamming, 0.0};
  p.pad_mode = PadMode::reflect;
  FloatMatrix base;
  {
    // The inner block ends the forced portable path before the loop forces another; base is
    // declared outside to outlive it.
    const test_support::ForcedSimdPath forced(SimdPath::portable);
    base = pseudo_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), p);
  }
  for (const SimdPath path : {SimdPath::avx2, SimdPath::avx512}) {
    if (!simd_path_available(path)) continue;
    const test_support::ForcedSimdPath forced(path);
    const FloatMatrix other = pseudo_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), p);
    EXPECT_EQ(other.data, base.data) << simd_path_name(path);
  }
}

TEST(HybridCqt, ExactRowsBelowTheSplit) {
  const std::vector<float> y = tones(30000, 22050.0);
  const CqtParams p = request(512);
  const int32_t n_pseudo = hybrid_pseudo_bins(p);
  // Both parts must be non-empty, or the row comparison below would cover nothing or the entire
  // matrix.
  ASSERT_GT(n_pseudo, 0);
  ASSERT_LT(n_pseudo, p.n_bins);
  const FloatMatrix h = hybrid_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), p);
  CqtParams lower = p;
  // Only the bin count changes, so row r means the same bin in both results.
  lower.n_bins = p.n_bins - n_pseudo;
  const FloatMatrix exact = compute_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), lower);
  // The hybrid may have fewer frames than the full transform, so each matrix is indexed with its
  // own column count and only the shared frames are compared.
  ASSERT_LE(h.cols, exact.cols);
  for (int32_t r = 0; r < lower.n_bins; ++r)
    for (int32_t t = 0; t < h.cols; ++t)
      ASSERT_EQ(h.data[static_cast<std::size_t>(r) * h.cols + t], exact.data[static_cast<std::size_t>(r) * exact.cols + t]);
}

TEST(PseudoCqt, EmptySignalAndBadRequests) {
  // A null pointer is accepted with zero samples, and 0 / 512 + 1 leaves one frame.
  const FloatMatrix m = pseudo_cqt_magnitude(nullptr, 0, request(512));
  EXPECT_EQ(m.cols, 1);
  CqtParams p = request(0);
  // Caught by hand rather than with EXPECT_THROW because the message must name the offending
  // parameter.
  try {
    pseudo_cqt_magnitude(nullptr, 0, p);
    FAIL();
  } catch (const std::invalid_argument& err) {
    EXPECT_NE(std::string(err.what()).find("hop"), std::string::npos);
  }
  p = request(512);
  p.n_bins = 1;
  EXPECT_THROW(hybrid_cqt_magnitude(nullptr, 0, p), std::invalid_argument);
}

}  // namespace
}  // namespace velmorand::approx
