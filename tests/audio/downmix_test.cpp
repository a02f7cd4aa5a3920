#include "audio/downmix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace velmorand::audio {
namespace {

template <class T>
bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

constexpr double scale16 = 0x1p-15;
constexpr double scale32 = 0x1p-31;

// The mix is defined by its values, so each case states its expected result exactly, worked
// out by hand rather than by the same expression: halves of integer sums, the float rounding of
// 32-bit integers, and the zeros, subnormals and infinities of float reads.
TEST(ToMono, IntegerMixesScaleExactlyAndRoundAs32BitFloatsDo) {
  const std::vector<int16_t> stereo16 = {-32768, -32768, 32767, 32767, -1, 1, 3, 0, 32767, -32768};
  std::vector<float> out(5);
  to_mono(stereo16.data(), 5, 2, scale16, out.data());
  const float expected16[] = {-1.0f, 32767.0f / 32768.0f, 0.0f, 3.0f / 65536.0f, -1.0f / 65536.0f};
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(same_bits(out[i], expected16[i])) << i;

  // 2^24 + 1 is no float: it rounds to even (2^24) before the sum, and 2^31 - 1 rounds up to
  // 2^31, so the two channels of the second frame sum to 2^32 exactly.
  const std::vector<int32_t> stereo32 = {16777217, 0, 2147483647, 2147483647, -2147483647 - 1, -2147483647 - 1};
  to_mono(stereo32.data(), 3, 2, scale32, out.data());
  EXPECT_TRUE(same_bits(out[0], 0x1p-8f));
  EXPECT_TRUE(same_bits(out[1], 1.0f));
  EXPECT_TRUE(same_bits(out[2], -1.0f));
  // In double every 32-bit integer is exact.
  std::vector<double> wide(3);
  to_mono(stereo32.data(), 3, 2, scale32, wide.data());
  EXPECT_EQ(wide[0], 16777217.0 * 0x1p-32);
  EXPECT_EQ(wide[1], 2147483647.0 * 0x1p-31);
  EXPECT_EQ(wide[2], -1.0);
  // One channel: the sample times the scale.
  const std::vector<int32_t> mono32 = {-2147483647 - 1, 256, 0};
  to_mono(mono32.data(), 3, 1, scale32, out.data());
  EXPECT_TRUE(same_bits(out[0], -1.0f));
  EXPECT_TRUE(same_bits(out[1], 0x1p-23f));
  EXPECT_TRUE(same_bits(out[2], 0.0f));
}

TEST(ToMono, FloatMixesMakeZerosPositiveAndCarryNonFiniteValues) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float tiny = std::numeric_limits<float>::denorm_min();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // (a, b, the mix): -0 + -0 is -0, which the +0 after the halving makes +0; so is the tie at
  // half the least subnormal, which rounds to (negative) zero.
  const float cases[][3] = {
      {-0.0f, -0.0f, 0.0f}, {-0.0f, 0.0f, 0.0f}, {-tiny, -tiny, -tiny}, {-tiny, 0.0f, 0.0f},
      {tiny, 0.0f, 0.0f},   {3 * tiny, 0.0f, 2 * tiny},  // 1.5 least subnormals round to even, 2
      {inf, 1.0f, inf},     {-inf, -inf, -inf},          {0x1p127f, 0x1p127f, inf},
      {1.0f, 2.0f, 1.5f},
  };
  const int n = sizeof cases / sizeof cases[0];
  std::vector<float> stereo, out(n);
  for (const auto& c : cases) stereo.insert(stereo.end(), {c[0], c[1]});
  to_mono(stereo.data(), n, 2, out.data());
  for (int i = 0; i < n; ++i) EXPECT_TRUE(same_bits(out[i], cases[i][2])) << i << ": " << out[i];
  // NaN in either channel, and infinities of both signs, give NaN.
  const std::vector<float> nans = {nan, 1.0f, 1.0f, nan, inf, -inf};
  to_mono(nans.data(), 3, 2, out.data());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(out[i])) << i;
  // One channel: only -0.0 changes.
  const std::vector<float> mono = {-0.0f, -tiny, -inf, 0.5f};
  to_mono(mono.data(), 4, 1, out.data());
  EXPECT_TRUE(same_bits(out[0], 0.0f));
  EXPECT_TRUE(same_bits(out[1], -tiny));
  EXPECT_TRUE(same_bits(out[2], -inf));
  EXPECT_TRUE(same_bits(out[3], 0.5f));
  // float into double: widened exactly first, so the halves of subnormals no longer round.
  std::vector<double> wide(n);
  to_mono(stereo.data(), n, 2, wide.data());
  EXPECT_EQ(wide[4], static_cast<double>(tiny) / 2);
  EXPECT_EQ(wide[8], 0x1p127);
}

// Every length around the vector widths, at every offset: each frame's mix is the same
// wherever it lies in the block, so a vectorised body and its scalar tail agree.
TEST(ToMono, EachFrameMixesTheSameAtAnyPositionAndLength) {
  std::vector<int16_t> ints(2 * 300);
  std::vector<double> doubles(2 * 300);
  uint32_t state = 12345;
  for (std::size_t i = 0; i < ints.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    ints[i] = static_cast<int16_t>(state >> 16);
    doubles[i] = static_cast<double>(static_cast<int32_t>(state)) * 0x1p-40;
  }
  std::vector<float> whole(300), part(300);
  std::vector<double> whole_d(300), part_d(300);
  to_mono(ints.data(), 300, 2, scale16, whole.data());
  to_mono(doubles.data(), 300, 2, whole_d.data());
  for (int first = 0; first < 9; ++first) {
    for (int n = 0; n <= 70; ++n) {
      to_mono(ints.data() + 2 * first, n, 2, scale16, part.data());
      to_mono(doubles.data() + 2 * first, n, 2, part_d.data());
      for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(same_bits(part[i], whole[first + i])) << first << " " << n << " " << i;
        ASSERT_TRUE(same_bits(part_d[i], whole_d[first + i])) << first << " " << n << " " << i;
      }
    }
  }
  // A length of 0 touches nothing, even through null pointers.
  to_mono(static_cast<const float*>(nullptr), 0, 2, static_cast<float*>(nullptr));
}

TEST(ToMono, RefusesOtherChannelCountsWritingNothing) {
  const std::vector<int16_t> frames(12, 7);
  std::vector<float> out(4, -1.0f);
  for (int32_t channels : {0, 3, -1}) {
    EXPECT_THROW(to_mono(frames.data(), 4, channels, scale16, out.data()), std::invalid_argument);
  }
  for (float v : out) EXPECT_EQ(v, -1.0f);
}

}  // namespace
}  // namespace velmorand::audio
