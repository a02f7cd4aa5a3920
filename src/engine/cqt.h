// The constant-Q engine's entry point: the request and result records of one transform and
// compute_cqt, which turns a mono float signal into its multirate constant-Q transform.
#pragma once

#include <cstdint>
#include <vector>

namespace velmorand {

// Centre frequency of bin 0 wherever the requested fmin is not greater than 0 (C1, in Hz).
inline constexpr double default_fmin = 32.70319566257483;

// The request of one transform.
struct CqtParams {
  double sr = 22050.0;        // sample rate of the input, Hz
  int32_t hop = 512;          // distance between frame centres, samples at sr
  double fmin = 0.0;          // centre of bin 0, Hz; <= 0 or NaN means default_fmin
  int32_t n_bins = 84;        // number of bins
  int32_t bins_per_octave = 12;
  double filter_scale = 1.0;  // factor on every filter length
  double sparsity = 0.01;     // share of a kernel row's spectral magnitude that may be dropped
};

// Split-complex result, bin-major: bin k at frame t is element k * n_frames + t of each plane.
// Bin 0 is the lowest frequency; frame t is centred on input sample t * hop.
struct CqtResult {
  std::vector<float> real;
  std::vector<float> imag;
  int32_t n_bins = 0;
  int32_t n_frames = 0;
};

// Computes the transform of the n_samples floats at samples (read only, may be null when
// n_samples is 0) for params. Runs on the calling thread, spreading long octaves over worker
// threads (VELMORAND_THREADS); safe to call from any number of threads at once. The result
// does not depend on the thread count or the SIMD path.
// Throws: std::length_error("vector") for a negative n_bins; std::invalid_argument naming the
// parameter for any other request outside the engine's limits (see validate.h);
// std::bad_alloc; std::system_error("thread constructor failed").
CqtResult compute_cqt(const float* samples, int64_t n_samples, const CqtParams& params);

}  // namespace velmorand
