// Shared pieces of the reliability tests: deterministic test signals, the three kinds of call
// the module makes into the engine, fingerprints of whole results for bit-identity checks, and
// the scoped settings of support/scoped_settings.h.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "chroma/fold_chroma.h"
#include "chroma/magnitude.h"
#include "engine/cqt.h"
#include "support/scoped_settings.h"

namespace velmorand::reliability {

using test_support::ForcedSimdPath;
using test_support::ScopedThreads;

// Noise plus two tones, the same for a given length and seed on every machine.
inline std::vector<float> test_signal(int32_t n_samples, uint32_t seed = 1) {
  std::vector<float> y(static_cast<std::size_t>(n_samples));
  uint32_t state = seed * 2654435761u + 1;
  for (int32_t i = 0; i < n_samples; ++i) {
    state = state * 1664525u + 1013904223u;
    const float noise = static_cast<float>(state >> 8) * (1.0f / 16777216.0f) - 0.5f;
    // Integer phase steps keep the tones exactly reproducible (no accumulated phase).
    const float tone_a = (i % 50 < 25) ? 0.25f : -0.25f;
    const float tone_b = static_cast<float>((i * 7) % 31) / 31.0f - 0.5f;
    y[static_cast<std::size_t>(i)] = 0.1f * noise + tone_a + 0.5f * tone_b;
  }
  return y;
}

// FNV-1a over raw bytes: equal fingerprints mean bit-identical results (NaNs included).
inline uint64_t fnv1a(uint64_t h, const void* data, std::size_t n_bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n_bytes; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}
inline constexpr uint64_t fnv1a_start = 14695981039346656037ull;

inline uint64_t fingerprint(const CqtResult& r) {
  uint64_t h = fnv1a(fnv1a_start, &r.n_bins, sizeof r.n_bins);
  h = fnv1a(h, &r.n_frames, sizeof r.n_frames);
  h = fnv1a(h, r.real.data(), r.real.size() * sizeof(float));
  return fnv1a(h, r.imag.data(), r.imag.size() * sizeof(float));
}

inline uint64_t fingerprint(const FloatMatrix& m) {
  uint64_t h = fnv1a(fnv1a_start, &m.rows, sizeof m.rows);
  h = fnv1a(h, &m.cols, sizeof m.cols);
  return fnv1a(h, m.data.data(), m.data.size() * sizeof(float));
}

enum class Output { complex, magnitude, chroma };

// One engine call as an entry point of the module makes it.
struct Call {
  std::string name;
  Output output = Output::complex;
  CqtParams params;
  int32_t n_samples = 0;
  int32_t n_chroma = 12;  // chroma only; params.n_bins is then bins_per_octave x octaves
};

// Runs the call on y and returns the fingerprint of its result; throws what the engine throws.
inline uint64_t run_call(const Call& call, const std::vector<float>& y) {
  switch (call.output) {
    case Output::complex:
      return fingerprint(compute_cqt(y.data(), static_cast<int64_t>(y.size()), call.params));
    case Output::magnitude:
      return fingerprint(compute_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), call.params));
    case Output::chroma: {
      const double fmin = call.params.fmin > 0 ? call.params.fmin : default_fmin;
      const FloatMatrix magnitude =
          compute_cqt_magnitude(y.data(), static_cast<int64_t>(y.size()), call.params);
      return fingerprint(fold_chroma(magnitude, call.params.bins_per_octave, call.n_chroma, fmin));
    }
  }
  return 0;
}

inline CqtParams request(double sr, int32_t hop, double fmin, int32_t n_bins, int32_t bins_per_octave) {
  CqtParams p;
  p.sr = sr;
  p.hop = hop;
  p.fmin = fmin;
  p.n_bins = n_bins;
  p.bins_per_octave = bins_per_octave;
  return p;
}

}  // namespace velmorand::reliability
