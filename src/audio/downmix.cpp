// One loop per channel count, each operation written out in the order the header gives:
// the build never contracts a multiply and an add (-ffp-contract=off for the whole project),
// and without -ffast-math the compiler keeps the "+ 0" that zero's sign depends on, so the
// vectorised loops round exactly as the scalar expressions read.
#include "audio/downmix.h"

#include <stdexcept>
#include <string>
#include <type_traits>

namespace velmorand::audio {

namespace {

void check_channels(int32_t channels) {
  if (channels != 1 && channels != 2) {
    throw std::invalid_argument("to_mono mixes 1 or 2 channels, got " + std::to_string(channels));
  }
}

template <class Int, class Out>
void integers_to_mono(const Int* frames, int64_t n, int32_t channels, double scale, Out* out) {
  static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Out>);
  check_channels(channels);
  if (channels == 1) {
    const Out factor = static_cast<Out>(scale);
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<Out>(frames[i]) * factor;
    return;
  }
  // The half is taken in double, as the package computed it, before it is rounded to Out.
  const Out half = static_cast<Out>(scale / 2);
  for (int64_t i = 0; i < n; ++i) {
    const Out sum = static_cast<Out>(frames[2 * i]) + static_cast<Out>(frames[2 * i + 1]);
    out[i] = sum * half;
  }
}

template <class In, class Float>
void floats_to_mono(const In* frames, int64_t n, int32_t channels, Float* out) {
  static_assert(sizeof(In) <= sizeof(Float), "float samples are only ever widened");
  check_channels(channels);
  constexpr Float zero = 0;
  constexpr Float half = 0.5;
  if (channels == 1) {
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<Float>(frames[i]) + zero;
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    const Float sum = static_cast<Float>(frames[2 * i]) + static_cast<Float>(frames[2 * i + 1]);
    const Float halved = sum * half;
    out[i] = halved + zero;
  }
}

}  // namespace

void to_mono(const int16_t* frames, int64_t n, int32_t channels, double scale, float* out) {
  integers_to_mono(frames, n, channels, scale, out);
}
void to_mono(const int16_t* frames, int64_t n, int32_t channels, double scale, double* out) {
  integers_to_mono(frames, n, channels, scale, out);
}
void to_mono(const int32_t* frames, int64_t n, int32_t channels, double scale, float* out) {
  integers_to_mono(frames, n, channels, scale, out);
}
void to_mono(const int32_t* frames, int64_t n, int32_t channels, double scale, double* out) {
  integers_to_mono(frames, n, channels, scale, out);
}
void to_mono(const float* frames, int64_t n, int32_t channels, float* out) {
  floats_to_mono(frames, n, channels, out);
}
void to_mono(const float* frames, int64_t n, int32_t channels, double* out) {
  floats_to_mono(frames, n, channels, out);
}
void to_mono(const double* frames, int64_t n, int32_t channels, double* out) {
  floats_to_mono(frames, n, channels, out);
}

}  // namespace velmorand::audio
