#include "chroma/fold_chroma.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmorand {

namespace {

// Pitch of 0 semitones on the MIDI scale, 440 * 2^(-69/12) Hz, as 12 * log2 of it.
constexpr double midi_zero_semitones = 36.376316562295926;
// The double nearest 1/12; n_chroma is scaled by it before the pitch is.
constexpr double one_twelfth = 0.083333333333333329;
// Frames whose largest class is at most this are left unscaled: their reciprocal would only
// amplify rounding noise.
constexpr float silence_threshold = 1e-20f;

}  // namespace

int32_t chroma_roll(double fmin, int32_t n_chroma) {
  // Two statements, and -ffp-contract=off in the build: a fused multiply-add here would move
  // pitches that lie a rounding away from a class boundary into the neighbouring class.
  const double semitones = 12.0 * std::log2(fmin);
  const double pitch = semitones - midi_zero_semitones;
  const double pitch_class = std::fmod(pitch, 12.0);  // keeps the sign: (-12, 12)
  const double scale = n_chroma * one_twelfth;
  const auto q = static_cast<int32_t>(std::lround(pitch_class * scale));
  return ((q % n_chroma) + n_chroma) % n_chroma;
}

int32_t chroma_group(int32_t b, int32_t bins_per_octave, int32_t n_chroma) {
  const int32_t bins_per_class = bins_per_octave / n_chroma;
  const int32_t half_class = bins_per_class / 2;
  return (((b % bins_per_octave) + half_class) % bins_per_octave) / bins_per_class;
}

FloatMatrix fold_chroma(const FloatMatrix& magnitude, int32_t bins_per_octave, int32_t n_chroma,
                        double fmin) {
  if (n_chroma < 1 || n_chroma > bins_per_octave) {
    throw std::invalid_argument("n_chroma must lie in 1..bins_per_octave (" +
                                std::to_string(bins_per_octave) + "), got " +
                                std::to_string(n_chroma));
  }
  const int32_t roll = chroma_roll(fmin, n_chroma);
  const auto n_frames = static_cast<std::size_t>(magnitude.cols);

  FloatMatrix chroma;
  chroma.rows = n_chroma;
  chroma.cols = magnitude.cols;
  chroma.data.assign(static_cast<std::size_t>(n_chroma) * n_frames, 0.0f);
  if (magnitude.rows <= 0 || n_frames == 0) return chroma;

  // Whole rows at a time: each bin's frames are contiguous, and the class test is made once per
  // bin. Every class still receives its bins in rising order, so the sums are those of a
  // class-by-class loop.
  for (int32_t b = 0; b < magnitude.rows; ++b) {
    const int32_t group = chroma_group(b, bins_per_octave, n_chroma);
    if (group >= n_chroma) continue;
    const float* in = magnitude.data.data() + static_cast<std::size_t>(b) * n_frames;
    const int32_t pitch_class = (group + roll) % n_chroma;
    float* out = chroma.data.data() + static_cast<std::size_t>(pitch_class) * n_frames;
    for (std::size_t j = 0; j < n_frames; ++j) out[j] += in[j];
  }

  // The per-frame maximum, gathered row by row so that the loops run along memory. NaN never
  // exceeds the running maximum, as in a frame-by-frame scan.
  std::vector<float> factor(n_frames, 0.0f);
  for (int32_t k = 0; k < n_chroma; ++k) {
    const float* row = chroma.data.data() + static_cast<std::size_t>(k) * n_frames;
    for (std::size_t j = 0; j < n_frames; ++j) {
      const float a = std::fabs(row[j]);
      if (a > factor[j]) factor[j] = a;
    }
  }
  for (float& f : factor) f = f > silence_threshold ? 1.0f / f : 1.0f;
  for (int32_t k = 0; k < n_chroma; ++k) {
    float* row = chroma.data.data() + static_cast<std::size_t>(k) * n_frames;
    for (std::size_t j = 0; j < n_frames; ++j) row[j] *= factor[j];
  }
  return chroma;
}

}  // namespace velmorand
