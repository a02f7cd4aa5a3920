// The approximate constant-Q magnitudes: the pseudo transform, which applies the magnitudes of
// every bin's frequency-domain filter to the magnitude spectrum of one short-time Fourier
// transform at a single FFT size, and the hybrid transform, which takes the pseudo magnitudes
// for the bins whose filters, rounded up to a power of two, are shorter than twice the hop
// (where the exact transform's frames would barely overlap) and the exact transform's for the
// rest.
//
// The pseudo transform of bin k at frame t is s_k * sum_m |K_k[m]| |X_t[m]|, where K_k is row k
// of the engine's octave kernel for all the requested bins at the input rate (built by the
// engine's kernel builder, cached, sparsified as the request says), X_t the DFT of the
// Hann-windowed frame of n_fft samples centred on sample t * hop (the frames reach past the
// ends through params.pad_mode), and s_k = 1 / sqrt(n_fft) when params.scale, else
// sqrt(L_k / n_fft) with L_k bin k's filter length at the input rate (so that, as for the exact
// transform, the unscaled rows are sqrt(L_k) times the scaled ones; these are librosa's scales).
// n_fft is the smallest power of two that is at least both the longest filter and twice the
// hop. There are n_samples / hop + 1 frames.
//
// Both functions validate the request as compute_cqt does (std::invalid_argument naming the
// parameter), throw std::bad_alloc and std::system_error("thread constructor failed"), spread
// the frames over worker threads in fixed ranges (the result does not depend on the thread
// count), and may be called from any number of threads at once.
#pragma once

#include <cstdint>

#include "chroma/float_matrix.h"
#include "engine/cqt.h"
#include "engine/validate.h"

namespace velmorand::approx {

// rows = params.n_bins, cols = n_samples / hop + 1; row 0 the lowest bin.
FloatMatrix pseudo_cqt_magnitude(const float* samples, int64_t n_samples, const CqtParams& params);

// How many of the request's top bins the hybrid transform takes from the pseudo transform:
// those whose filter length at the input rate, rounded up to a power of two, is below 2 * hop.
int32_t hybrid_pseudo_bins(const CqtParams& params);

// rows = params.n_bins: the exact magnitude (compute_cqt_magnitude of the lower bins alone)
// below, the pseudo magnitude of the top hybrid_pseudo_bins(params) bins above; cols = the
// smaller of the two parts' frame counts.
FloatMatrix hybrid_cqt_magnitude(const float* samples, int64_t n_samples, const CqtParams& params);

// The three from the plan plan_cqt_request made (engine/validate.h), on plan.n_samples
// samples: the request is not checked or designed again (the hybrid's lower bins are a
// request of their own, planned as such).
FloatMatrix pseudo_cqt_magnitude(const float* samples, const CqtPlan& plan);
int32_t hybrid_pseudo_bins(const CqtPlan& plan);
FloatMatrix hybrid_cqt_magnitude(const float* samples, const CqtPlan& plan);

}  // namespace velmorand::approx
