// Decoded frames as the mono samples the pipeline reads: one or two interleaved channels of the
// integers a file holds (16 bits, 24 bits in the top of 32, 32 bits) or of libsndfile's float
// read, mixed and scaled in one pass.
//
// The result is the package's mono signal as it has always been defined (python/velmorand/
// _audio.py, _downmix), per frame:
//   one integer channel:    float(x) * scale
//   two integer channels:   (float(a) + float(b)) * (scale / 2)
//   one float channel:      x + 0
//   two float channels:     (a + b) * 0.5 + 0
// with every sample first converted to the output's type (float samples into double
// exactly), then each operation rounded in the output's type, in that order, with no fused
// multiply-add. That is, to the bit, NumPy's mean over the channels of libsndfile's float read
// of the frames (which sums from +0.0, then divides by the count) with its zeros made
// positive: the added +0 turns -0.0 into +0.0 as the mean's start does, and also where the
// mean halves a sum of minus the least subnormal to -0.0. NaN and infinities go through
// the same operations (a NaN stays a NaN, quieted). An integer converts to float with one
// rounding to nearest (exact for 16 and 24 bits); scale is a power of two (2^-15 or 2^-31),
// and its half is exact too, so an integer sum (exact below 2^24) scales exactly.
//
// Contract: reads frames[0 .. n * channels - 1], writes out[0 .. n - 1] (the ranges must not
// overlap; either may be null when n is 0); channels is 1 or 2, else std::invalid_argument
// (nothing written). Allocates nothing, thread-safe; the caller's rounding mode (round to
// nearest, as every thread starts) is the one assumed.
#pragma once

#include <cstdint>

namespace velmorand::audio {

void to_mono(const int16_t* frames, int64_t n, int32_t channels, double scale, float* out);
void to_mono(const int16_t* frames, int64_t n, int32_t channels, double scale, double* out);
void to_mono(const int32_t* frames, int64_t n, int32_t channels, double scale, float* out);
void to_mono(const int32_t* frames, int64_t n, int32_t channels, double scale, double* out);
void to_mono(const float* frames, int64_t n, int32_t channels, float* out);
void to_mono(const float* frames, int64_t n, int32_t channels, double* out);
void to_mono(const double* frames, int64_t n, int32_t channels, double* out);

}  // namespace velmorand::audio
