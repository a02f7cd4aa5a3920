#include "engine/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmorand {
namespace {

const WindowSpec every_window[] = {
    {WindowKind::hann, 0.0},     {WindowKind::hamming, 0.0},       {WindowKind::blackman, 0.0},
    {WindowKind::blackmanharris, 0.0}, {WindowKind::nuttall, 0.0}, {WindowKind::bartlett, 0.0},
    {WindowKind::boxcar, 0.0},   {WindowKind::flattop, 0.0},       {WindowKind::kaiser, 6.0},
    {WindowKind::tukey, 0.4},
};

// Periodic windows are the symmetric window of n + 1 points without its last: w[i] = w[n - i]
// for 0 < i < n, the peak in the middle, and never above 1 (flattop's peak is 1.000000003).
TEST(Window, PeriodicWindowsAreSymmetricAboutTheirMiddle) {
  for (const WindowSpec& w : every_window) {
    for (int32_t n : {2, 3, 8, 9, 64, 97, 1000}) {
      for (int32_t i = 1; i < n; ++i) {
        EXPECT_NEAR(window_value(w, i, n), window_value(w, n - i, n), 1e-14)
            << static_cast<int>(w.kind) << " n " << n << " i " << i;
      }
      if (n % 2 == 0) {
        for (int32_t i = 0; i < n; ++i) EXPECT_LE(window_value(w, i, n), window_value(w, n / 2, n) + 1e-15);
        EXPECT_NEAR(window_value(w, n / 2, n), 1.0, 1e-8) << static_cast<int>(w.kind);
      }
    }
  }
}

TEST(Window, SpecialCasesReduceToSimplerWindows) {
  for (int32_t n : {4, 17, 256}) {
    for (int32_t i = 0; i < n; ++i) {
      const double hann = window_value({WindowKind::hann, 0.0}, i, n);
      EXPECT_DOUBLE_EQ(window_value({WindowKind::kaiser, 0.0}, i, n), 1.0);
      EXPECT_DOUBLE_EQ(window_value({WindowKind::tukey, 0.0}, i, n), 1.0);
      EXPECT_NEAR(window_value({WindowKind::tukey, 1.0}, i, n), hann, 1e-15);
      // The hann of the octave kernels: 0.5 - 0.5 cos((i 2 pi) (1 / n)), bit for bit.
      EXPECT_EQ(hann, 0.5 - 0.5 * std::cos((static_cast<double>(i) * 6.283185307179586) * (1.0 / n)));
    }
  }
  // One point: 1 for every window, as SciPy has it.
  for (const WindowSpec& w : every_window) EXPECT_EQ(window_value(w, 0, 1), 1.0);
}

TEST(Window, BandwidthIsTheEquivalentNoiseBandwidth) {
  EXPECT_EQ(window_bandwidth({WindowKind::hann, 0.0}), 1.50018310546875);
  EXPECT_NEAR(window_bandwidth({WindowKind::boxcar, 0.0}), 1.0, 1e-15);
  // Kaiser's bandwidth grows with beta; tukey's with alpha, from boxcar's 1 to hann's 1.5.
  EXPECT_LT(window_bandwidth({WindowKind::kaiser, 2.0}), window_bandwidth({WindowKind::kaiser, 8.0}));
  EXPECT_NEAR(window_bandwidth({WindowKind::tukey, 0.0}), 1.0, 1e-12);
  EXPECT_NEAR(window_bandwidth({WindowKind::tukey, 1.0}), 1.5, 1e-12);
}

TEST(Window, ValidationNamesTheWindow) {
  const WindowSpec bad[] = {{static_cast<WindowKind>(-1), 0.0}, {static_cast<WindowKind>(10), 0.0},
                            {WindowKind::kaiser, -0.5},          {WindowKind::kaiser, NAN},
                            {WindowKind::kaiser, 701.0},         {WindowKind::tukey, -0.1},
                            {WindowKind::tukey, 1.1},            {WindowKind::tukey, INFINITY}};
  for (const WindowSpec& w : bad) {
    try {
      validate_window(w);
      ADD_FAILURE() << "accepted kind " << static_cast<int>(w.kind) << " param " << w.param;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("window", 0), 0u) << e.what();
    }
  }
  for (const WindowSpec& w : every_window) EXPECT_NO_THROW(validate_window(w));
  // Large but finite kaiser betas stay finite.
  EXPECT_TRUE(std::isfinite(window_value({WindowKind::kaiser, 700.0}, 3, 100)));
}

}  // namespace
}  // namespace velmorand
