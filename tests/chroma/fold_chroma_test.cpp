/*
 * Checks how CQT bins are folded into chroma classes: which row a starting frequency maps to,
 * which bins each class gathers, how octaves add up, and how each frame is then scaled by its
 * largest modulus. Inputs are small row-major matrices whose result can be worked out by hand,
 * apart from one generated pattern that is checked only for its range and its maximum. The
 * remaining tests cover empty matrices and refused arguments.
 */
#include "chroma/fold_chroma.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cqt.h"

namespace velmorand {
namespace {

TEST(ChromaRoll, PutsCInRowZero) {
  struct Case {
    double fmin;
    int32_t n_chroma;
    int32_t roll;
  };
  // The roll is the class of the lowest bin, counted from C. 55 Hz is an A, nine semitones above
  // C, giving 9 of 12 classes, 18 of 24 and 27 of 36. For 6 Hz the rounded pitch is -5, which must
  // wrap upwards to 7 and not stay negative.
  const Case cases[] = {
      {55.0, 12, 9},
      {55.0, 24, 18},
      {55.0, 36, 27},
      {440.0, 12, 9},
      {261.6255653005986, 12, 0},
      {6.0, 12, 7},  // negative pitch: q = -5
      // The default lies within rounding of 24 semitones; either side of the remainder gives 0.
      {default_fmin, 12, 0},
      {default_fmin, 24, 0},
      {default_fmin, 36, 0},
      {default_fmin, 1, 0},
      {default_fmin * std::exp2(1.0 / 12.0), 12, 1},   // C sharp
      {default_fmin * std::exp2(-1.0 / 12.0), 12, 11},  // B below
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chroma_roll(c.fmin, c.n_chroma), c.roll)
        << "fmin " << c.fmin << ", n_chroma " << c.n_chroma;
  }
}

// A magnitude with one frame per bin, bin b lit only in frame b, shows in column b of the chroma
// which class bin b lands in (normalisation turns the lit class into exactly 1).
std::vector<std::set<int32_t>> class_members(int32_t bins_per_octave, int32_t n_chroma,
                                             double fmin) {
  FloatMatrix magnitude;
  magnitude.rows = bins_per_octave;
  magnitude.cols = bins_per_octave;
  magnitude.data.assign(static_cast<std::size_t>(bins_per_octave) * bins_per_octave, 0.0f);
  // The value 0.5 differs from the expected 1, so an unscaled result is noticed, and its
  // reciprocal 2 is exact, so the scaled value can be compared with 1 without a tolerance.
  for (int32_t b = 0; b < bins_per_octave; ++b) magnitude.data[b * bins_per_octave + b] = 0.5f;
  const FloatMatrix chroma = fold_chroma(magnitude, bins_per_octave, n_chroma, fmin);
  // EXPECT and not ASSERT, because the fatal macros return without a value and so cannot be used
  // in a function that returns one.
  EXPECT_EQ(chroma.rows, n_chroma);
  EXPECT_EQ(chroma.cols, bins_per_octave);
  std::vector<std::set<int32_t>> members(n_chroma);
  for (int32_t k = 0; k < n_chroma; ++k) {
    for (int32_t b = 0; b < bins_per_octave; ++b) {
      const float v = chroma.data[k * bins_per_octave + b];
      EXPECT_TRUE(v == 0.0f || v == 1.0f) << "class " << k << ", bin " << b << ": " << v;
      // A bin that belongs to no class leaves its column all zero and appears in none of the sets.
      if (v != 0.0f) members[k].insert(b);
    }
  }
  return members;
}

TEST(FoldChroma, ClassMembership) {
  struct Case {
    const char* name;
    int32_t bins_per_octave, n_chroma;
    double fmin;
    std::vector<std::set<int32_t>> members;  // class k -> bins within the octave
  };
  // With w = B / N in integer division, class k takes w bins from k * w - w / 2, modulo B, when
  // the first bin is a C. For B = 36 and N = 12, w is 3 and class 0 starts at -1, which is bin 35;
  // for N = 8, w is 4 and it starts at bin 34. Starting from A, bin 3 is the first C and so falls
  // in class 0.
  const Case cases[] = {
      {"B12 N12", 12, 12, default_fmin,
       {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, {10}, {11}}},
      {"B12 N12 from A", 12, 12, 55.0,
       {{3}, {4}, {5}, {6}, {7}, {8}, {9}, {10}, {11}, {0}, {1}, {2}}},
      {"B36 N12", 36, 12, default_fmin,
       {{35, 0, 1},
        {2, 3, 4},
        {5, 6, 7},
        {8, 9, 10},
        {11, 12, 13},
        {14, 15, 16},
        {17, 18, 19},
        {20, 21, 22},
        {23, 24, 25},
        {26, 27, 28},
        {29, 30, 31},
        {32, 33, 34}}},
      {"B24 N12", 24, 12, default_fmin,
       {{23, 0},
        {1, 2},
        {3, 4},
        {5, 6},
        {7, 8},
        {9, 10},
        {11, 12},
        {13, 14},
        {15, 16},
        {17, 18},
        {19, 20},
        {21, 22}}},
      // 36 / 8 leaves 30..33 in no class.
      {"B36 N8", 36, 8, default_fmin,
       {{34, 35, 0, 1},
        {2, 3, 4, 5},
        {6, 7, 8, 9},
        {10, 11, 12, 13},
        {14, 15, 16, 17},
        {18, 19, 20, 21},
        {22, 23, 24, 25},
        {26, 27, 28, 29}}},
      {"B5 N5", 5, 5, default_fmin, {{0}, {1}, {2}, {3}, {4}}},
      {"B7 N1", 7, 1, default_fmin, {{0, 1, 2, 3, 4, 5, 6}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(class_members(c.bins_per_octave, c.n_chroma, c.fmin), c.members) << c.name;
  }
}

TEST(FoldChroma, OctavesAddIntoTheSameClassesThenFramesAreNormalised) {
  // Three octaves of 12 bins, two frames.
  FloatMatrix magnitude;
  magnitude.rows = 36;
  magnitude.cols = 2;
  magnitude.data.assign(72, 0.0f);
  // Returns a reference, so the assignments below write straight into the matrix; the factor 2 is
  // the number of frames.
  auto at = [&](int32_t bin, int32_t frame) -> float& { return magnitude.data[bin * 2 + frame]; };
  at(0, 0) = 1.0f;   // C, octave 0
  at(12, 0) = 2.0f;  // C, octave 1
  at(28, 0) = 1.5f;  // E, octave 2
  at(7, 1) = 0.25f;  // G
  at(31, 1) = 0.5f;  // G, octave 2
  at(4, 1) = 1.5f;   // E
  // Sums must come before scaling: dividing frame 0 by its largest single bin, 2, would give class
  // 0 the value 1.5. Each frame also has its own divisor, 3 and 1.5; sharing 3 would halve frame
  // 1.
  const FloatMatrix chroma = fold_chroma(magnitude, 12, 12, default_fmin);
  ASSERT_EQ(chroma.rows, 12);
  ASSERT_EQ(chroma.cols, 2);
  for (int32_t k = 0; k < 12; ++k) {
    const float frame0 = k == 0 ? 1.0f : k == 4 ? 0.5f : 0.0f;  // (1 + 2, 1.5) / 3
    const float frame1 = k == 4 ? 1.0f : k == 7 ? 0.5f : 0.0f;  // (1.5, 0.75) / 1.5
    EXPECT_FLOAT_EQ(chroma.data[k * 2 + 0], frame0) << "class " << k;
    EXPECT_FLOAT_EQ(chroma.data[k * 2 + 1], frame1) << "class " << k;
  }
}

TEST(FoldChroma, NormalisationOfEachFrame) {
  struct Case {
    const char* name;
    std::vector<float> classes;  // one frame, one bin per class (B = N = 4)
    std::vector<float> expected;
  };
  // With four bins and four classes nothing is added, so only the scaling shows. A largest modulus
  // of 1e-20 leaves the frame as it is, and twice that is scaled. Dividing by the modulus keeps
  // the sign, so -4 becomes -1. A NaN stays in its own class while the others are scaled by the
  // largest ordinary value.
  const Case cases[] = {
      {"silence", {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"at the threshold, unscaled", {1e-20f, 0.5e-20f, 0, 0}, {1e-20f, 0.5e-20f, 0, 0}},
      {"just above the threshold", {2e-20f, 1e-20f, 0, 0}, {1, 0.5f, 0, 0}},
      {"largest by modulus", {-4, 2, 1, 0}, {-1, 0.5f, 0.25f, 0}},
      {"NaN is not a maximum", {NAN, 2, 1, 0}, {NAN, 1, 0.5f, 0}},
      {"ordinary", {3, 0.75f, 1.5f, 0.3f}, {1, 0.25f, 0.5f, 0.1f}},
  };
  for (const Case& c : cases) {
    FloatMatrix magnitude;
    magnitude.rows = 4;
    magnitude.cols = 1;
    magnitude.data = c.classes;
    const FloatMatrix chroma = fold_chroma(magnitude, 4, 4, default_fmin);
    ASSERT_EQ(chroma.data.size(), 4u) << c.name;
    for (int k = 0; k < 4; ++k) {
      // NaN compares unequal to everything, itself included, so it needs its own check. Elsewhere
      // the tolerance is relative, which means an expected 0 must be met exactly.
      if (std::isnan(c.expected[k])) {
        EXPECT_TRUE(std::isnan(chroma.data[k])) << c.name << ", class " << k;
      } else {
        // Within one unit in the last place of the expected value (the factor is a rounded
        // reciprocal, then a rounded product).
        EXPECT_NEAR(chroma.data[k], c.expected[k], std::fabs(c.expected[k]) * 1.2e-7f)
            << c.name << ", class " << k;
      }
    }
  }
}

TEST(FoldChroma, EachFrameLeadsWithOneWhateverItsNeighbours) {
  FloatMatrix magnitude;
  magnitude.rows = 24;
  // 37 is not a multiple of 4, 8 or 16, so frames handled in groups of those sizes would leave a
  // remainder, which is checked like the rest.
  magnitude.cols = 37;
  magnitude.data.resize(24 * 37);
  for (std::size_t i = 0; i < magnitude.data.size(); ++i) {
    // A repeatable pattern from 0 to 1.008. As 1009 is prime and there are 888 elements, no value
    // occurs twice and only element 0 is zero, so every frame has a positive maximum to scale by.
    magnitude.data[i] = static_cast<float>((i * 7919) % 1009) * 1e-3f;
  }
  const FloatMatrix chroma = fold_chroma(magnitude, 12, 12, 55.0);
  for (int32_t j = 0; j < 37; ++j) {
    float largest = 0.0f;
    for (int32_t k = 0; k < 12; ++k) {
      const float v = chroma.data[k * 37 + j];
      EXPECT_GE(v, 0.0f);
      // The slack above 1 allows for the rounding of the reciprocal and of the product.
      EXPECT_LE(v, 1.0f + 1.2e-7f);
      largest = std::max(largest, v);
    }
    EXPECT_NEAR(largest, 1.0f, 1.2e-7f) << "frame " << j;
  }
}

TEST(FoldChroma, EmptyMagnitudeGivesZeros) {
  struct Case {
    int32_t rows, cols;
  };
  for (const Case c : {Case{0, 5}, Case{12, 0}, Case{0, 0}}) {
    FloatMatrix magnitude;
    magnitude.rows = c.rows;
    magnitude.cols = c.cols;
    // The product of the sizes is 0 in all three cases, so data is empty and the 1.0f is never
    // stored. Zero rows with five frames must still give 12 rows of five zeros.
    magnitude.data.assign(static_cast<std::size_t>(c.rows) * c.cols, 1.0f);
    const FloatMatrix chroma = fold_chroma(magnitude, 12, 12, default_fmin);
    EXPECT_EQ(chroma.rows, 12);
    EXPECT_EQ(chroma.cols, c.cols);
    EXPECT_EQ(chroma.data, std::vector<float>(12 * static_cast<std::size_t>(c.cols), 0.0f));
  }
}

TEST(FoldChroma, RefusesClassCountsOutsideTheOctave) {
  FloatMatrix magnitude;
  magnitude.rows = 12;
  magnitude.cols = 1;
  magnitude.data.assign(12, 1.0f);
  // The smallest int32_t is written as a subtraction because 2147483648 does not fit an int, and
  // the minus sign is applied only after the literal is read.
  for (int32_t n_chroma : {0, -1, 13, -2147483647 - 1}) {
    try {
      fold_chroma(magnitude, 12, n_chroma, default_fmin);
      // A non-fatal failure, so the remaining counts are still tried.
      ADD_FAILURE() << "accepted n_chroma " << n_chroma;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("n_chroma"), std::string::npos) << e.what();
    }
  }
  // Zero bins per octave is refused as well; here only the exception type matters, not the
  // message.
  EXPECT_THROW(fold_chroma(magnitude, 0, 1, default_fmin), std::invalid_argument);
}

}  // namespace
}  // namespace velmorand
