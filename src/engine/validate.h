// The engine's limits. compute_cqt runs validate_cqt_request first; the Python bindings run it
// too, before they release the interpreter lock, so a bad request fails fast and clearly.
#pragma once

#include <cstdint>

#include "engine/cqt.h"

namespace velmorand {

// Largest signal, in samples: sample counts are 32-bit inside the engine.
inline constexpr int64_t max_signal_length = 2147483647;

// Throws std::length_error("vector") for a negative n_bins, else std::invalid_argument with a
// message naming the parameter when: n_bins < 2; bins_per_octave < 1; hop < 1; sr not finite
// and above 0; filter_scale not finite and above 0; sparsity outside [0, 1); n_samples < 0 or
// above max_signal_length; any centre frequency, bandwidth, filter length or the cutoff not
// finite and positive; an octave whose FFT size would exceed 2^30. Does not touch any cache.
// Also rejects requests whose kernels would hold more than 2^36 FFT points in all (rows
// times FFT size, summed over octaves), and a signal whose frame count (n_samples / hop + 1) would not fit in 32 bits.
// Cheap: the design arithmetic only, no kernel and no FFT setup.
void validate_cqt_request(const CqtParams& params, int64_t n_samples);

// The one shape of every parameter error of the engine: throws std::invalid_argument with the
// message "<name> must be <requirement>, got <value>".
[[noreturn]] void throw_bad_parameter(const char* name, const char* requirement, double value);
[[noreturn]] void throw_bad_parameter(const char* name, const char* requirement, int64_t value);

}  // namespace velmorand
