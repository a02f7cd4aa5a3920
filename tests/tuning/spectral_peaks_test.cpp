#include "tuning/spectral_peaks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace velmorand::tuning {
namespace {

constexpr double two_pi = 6.283185307179586;

std::vector<float> tone(double freq, double sr, int64_t n, double amplitude = 0.5) {
  std::vector<float> y(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) y[static_cast<std::size_t>(i)] = static_cast<float>(amplitude * std::sin(two_pi * freq * i / sr));
  return y;
}

double cents(double f, double reference) { return 1200.0 * std::log2(f / reference); }

// The reassigned frequency of a steady tone, in frames that lie wholly inside the signal,
// against the true one. Single-precision spectra alone limit it to about 1e-3 cents; the
// larger error is the tone's mirror image at -f, whose sidelobe reaches the main lobe and
// moves low tones by up to some 0.03 cents (phase dependent). Frequencies on, between and near
// bins; any bias of interpolating magnitudes would be a hundred times larger.
TEST(SignalPeaks, ReassignedFrequencyOfAToneIsExact) {
  PeakOptions o;
  for (const double freq : {172.265625, 200.0, 261.6255653, 439.1, 1234.5, 3999.0}) {
    const std::vector<float> y = tone(freq, o.sr, 22050);
    const SpectralPeaks p = signal_peaks(y.data(), static_cast<int64_t>(y.size()), o);
    // One peak per frame; frames 2 .. 41 lie wholly inside the 22050 samples.
    ASSERT_EQ(p.freqs.size(), std::size_t{22050 / 512 + 1}) << freq;
    for (std::size_t t = 2; t <= 41; ++t) EXPECT_LT(std::fabs(cents(p.freqs[t], freq)), 0.05) << freq << " frame " << t;
  }
}

TEST(SignalPeaks, BandAndThresholdSelectThePeaks) {
  PeakOptions o;
  std::vector<float> y = tone(300.0, o.sr, 8192, 1.0);
  const std::vector<float> weak = tone(1000.0, o.sr, 8192, 0.05);
  const std::vector<float> high = tone(5000.0, o.sr, 8192, 1.0);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += weak[i] + high[i];
  // 5000 Hz is above fmax; 1000 Hz at 5 % of the peak is below the 0.1 threshold.
  SpectralPeaks p = signal_peaks(y.data(), static_cast<int64_t>(y.size()), o);
  for (const double f : p.freqs) EXPECT_NEAR(f, 300.0, 5.0);
  o.threshold = 0.01;
  p = signal_peaks(y.data(), static_cast<int64_t>(y.size()), o);
  bool saw_weak = false;
  for (const double f : p.freqs) saw_weak = saw_weak || std::fabs(f - 1000.0) < 5.0;
  EXPECT_TRUE(saw_weak);
}

TEST(SignalPeaks, SilenceAndShortSignalsGiveNothingOrFramesWithZeros) {
  PeakOptions o;
  const std::vector<float> silence(4096, 0.0f);
  EXPECT_TRUE(signal_peaks(silence.data(), 4096, o).freqs.empty());
  EXPECT_TRUE(signal_peaks(nullptr, 0, o).freqs.empty());
  // Shorter than one frame: centred frames still see it, frames that start at 0 do not fit.
  const std::vector<float> y = tone(440.0, o.sr, 1000);
  EXPECT_FALSE(signal_peaks(y.data(), 1000, o).freqs.empty());
  o.center = false;
  EXPECT_TRUE(signal_peaks(y.data(), 1000, o).freqs.empty());
}

TEST(SignalPeaks, SameListWhateverTheThreadCount) {
  PeakOptions o;
  o.hop = 64;  // many frames, so that workers are used
  std::vector<float> y = tone(220.0, o.sr, 200000);
  const std::vector<float> b = tone(331.0, o.sr, 200000, 0.3);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += b[i];
  setenv("VELMORAND_THREADS", "1", 1);
  const SpectralPeaks one = signal_peaks(y.data(), static_cast<int64_t>(y.size()), o);
  setenv("VELMORAND_THREADS", "7", 1);
  const SpectralPeaks seven = signal_peaks(y.data(), static_cast<int64_t>(y.size()), o);
  unsetenv("VELMORAND_THREADS");
  EXPECT_EQ(one.freqs, seven.freqs);
  EXPECT_EQ(one.weights, seven.weights);
}

TEST(SpectrogramPeaks, LogParabolaPlacesAGaussianPeakExactly) {
  // A Gaussian main lobe over the bins: the parabola through its logarithms is exact.
  PeakOptions o;
  const int32_t rows = o.n_fft / 2 + 1;
  const double centre = 40.37;  // bins
  std::vector<float> s(static_cast<std::size_t>(rows) * 2);
  for (int32_t m = 0; m < rows; ++m) {
    const float v = static_cast<float>(std::exp(-0.5 * (m - centre) * (m - centre) / 1.5));
    s[static_cast<std::size_t>(m) * 2] = v;
    s[static_cast<std::size_t>(m) * 2 + 1] = 2 * v;
  }
  const SpectralPeaks p = spectrogram_peaks(s.data(), 2, o);
  ASSERT_EQ(p.freqs.size(), 2u);
  for (const double f : p.freqs) EXPECT_NEAR(f, centre * o.sr / o.n_fft, 1e-3);
  EXPECT_FLOAT_EQ(static_cast<float>(p.weights[1]), 2 * static_cast<float>(p.weights[0]));
}

TEST(SpectralPeaks, RejectBadOptionsByName) {
  const float y[4] = {0, 0, 0, 0};
  const auto message = [&](PeakOptions o) {
    try {
      signal_peaks(y, 4, o);
    } catch (const std::invalid_argument& err) {
      return std::string(err.what());
    }
    return std::string();
  };
  PeakOptions o;
  o.n_fft = 1000;
  EXPECT_NE(message(o).find("n_fft"), std::string::npos);
  o = PeakOptions{};
  o.hop = 0;
  EXPECT_NE(message(o).find("hop_length"), std::string::npos);
  o = PeakOptions{};
  o.fmax = 100.0;
  EXPECT_NE(message(o).find("fmax"), std::string::npos);
  o = PeakOptions{};
  o.threshold = 1.0;
  EXPECT_NE(message(o).find("threshold"), std::string::npos);
  o = PeakOptions{};
  o.sr = 0.0;
  EXPECT_NE(message(o).find("sr"), std::string::npos);
}

}  // namespace
}  // namespace velmorand::tuning
