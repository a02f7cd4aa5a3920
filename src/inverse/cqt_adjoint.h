// The adjoint A* of the forward constant-Q transform A = compute_cqt, as a real-linear map from
// split-complex coefficients back to a real signal: for every signal x of n_samples samples
// and coefficients c of n_bins x n_frames,
//   sum_i x[i] (A* c)[i] = sum_{k,t} Re(conj(c[k,t]) (A x)[k,t])
// to within single-precision rounding. It runs the forward pipeline backwards on the same
// OctavePlan the forward reads: from the lowest octave up, each octave's coefficients go
// through the conjugated kernel rows and the half-spectrum synthesis, are overlap-added at the
// frame positions, and the sum is carried to the rate of the stage above by the adjoint of the
// decimator, down to stage 0.
//
// CqtAdjoint holds everything one request and length needs (plan, kernels, row factors, the
// fixed blocks of frames with their segments, each range's synthesis scratch), so that an
// iterative solver applies it many times without allocating after the first application.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/aligned_buffer.h"
#include "engine/cqt.h"
#include "engine/octave_plan.h"
#include "engine/validate.h"
#include "inverse/half_spectrum_synthesis.h"

namespace velmorand::inverse {

// Split-complex coefficients, bin-major as in CqtResult: bin k at frame t is element
// k * n_frames + t of re and im (read only, not owned).
struct CoefficientView {
  const float* re = nullptr;
  const float* im = nullptr;
  int32_t n_bins = 0;
  int32_t n_frames = 0;
};

// Frames [first, last) of one octave, overlap-added into a segment of their own that starts
// at sample `start` of the octave's stage. The blocks are fixed when the adjoint is made, so
// the sums never depend on how many threads computed them.
struct AdjointBlock {
  int32_t octave = 0;
  int32_t first = 0;
  int32_t last = 0;
  int64_t start = 0;
  AlignedBuffer segment;  // sized when the adjoint is made, written by each application
};

// The synthesis scratch of one range of blocks, per octave (built on first use by the range
// that needs it).
struct AdjointScratch {
  std::vector<std::unique_ptr<HalfSpectrumSynthesis>> synthesis;  // per octave
  std::vector<float> z_re, z_im;  // n / 2 + 1 bins of synthesis_lanes frames, lane-interleaved
  std::vector<float> lanes_re, lanes_im;  // per kernel row, its synthesis_lanes weighted coefficients
};

struct CqtAdjoint {
  CqtParams params;
  OctavePlan plan;  // kernels attached
  int64_t n_samples = 0;
  int32_t n_bins = 0;
  int32_t n_frames = 0;                         // columns of the coefficients it takes
  std::vector<std::vector<float>> row_factors;  // per octave and kernel row: bin scale x weight
  std::vector<AdjointBlock> blocks;             // octave by octave from the top, frame order
  std::vector<int32_t> first_block;             // per octave, and the block count last
  std::vector<AdjointScratch> scratch;          // per range, at most max_worker_threads
  std::vector<float> carry[2];                  // the stage sums while carrying down
};

// The adjoint of the forward transform of n_samples samples with params, restricted to its
// first n_frames columns (columns the forward gives beyond them are taken as zero).
// bin_weights, when not null, holds n_bins factors that multiply each bin's coefficients
// first (the weighted adjoint A* W). Throws std::invalid_argument naming the mismatch when
// n_bins differs from params.n_bins or n_frames is outside 0 .. the forward's frame count, what
// validate_cqt_request throws for the request, and std::bad_alloc. Uses the kernel cache
// (thread-safe).
CqtAdjoint make_cqt_adjoint(const CqtParams& params, int64_t n_samples, int32_t n_bins,
                            int32_t n_frames, const float* bin_weights = nullptr);
// The same from the plan plan_cqt_request made (its params and n_samples), not checked again.
CqtAdjoint make_cqt_adjoint(const CqtPlan& plan, int32_t n_bins, int32_t n_frames,
                            const float* bin_weights = nullptr);

// Writes A* c (n_samples floats) to out; re and im hold n_bins x n_frames coefficients.
// Spreads the blocks over the pool in fixed contiguous ranges: the result does not depend on
// the thread count. One adjoint serves one call at a time. Allocates only for scratch not yet
// built (a range's first run, an octave's first synthesis) and then may throw std::bad_alloc;
// throws what run_ranges_on_threads throws.
void apply_cqt_adjoint(CqtAdjoint& adjoint, const float* re, const float* im, float* out);

// A* of n_signals coefficient sets c of n_bins x n_frames each, interleaved complex (real then
// imaginary part, bin-major), set s at c + s * n_bins * n_frames, its signal written to
// out + s * plan.n_samples. Signals go to the pool one per task, each thread with an adjoint
// of its own, except a last few (fewer than a quarter of the threads) that would leave the
// others idle, which go as blocks. Signals long enough to fill the pool alone go one after
// another, each spread over it as apply_cqt_adjoint spreads it, when they are fewer than the
// threads or an adjoint per thread would hold more floats than their gradients. Every
// signal's values are those of apply_cqt_adjoint, bit for bit. Throws as make_cqt_adjoint and
// apply_cqt_adjoint (the error of the lowest failing item).
void apply_cqt_adjoint_rows(const CqtPlan& plan, int32_t n_bins, int32_t n_frames,
                            int64_t n_signals, const float* c, float* out);

// The gradient dL/dM of a loss L of the moduli M = |C| of n_signals coefficient sets, read as
// values[s * signal_stride + k * bin_stride + t * frame_stride] (strides in elements, any of them
// 0 for a broadcast value), float or double; a double is rounded to float before use.
struct ModulusGradient {
  const void* values = nullptr;
  bool is_double = false;
  int64_t signal_stride = 0;
  int64_t bin_stride = 0;
  int64_t frame_stride = 0;
};

// The gradient of L in the signals, A* (w c) with w = g / |c| where |c| > 0 and 0 elsewhere
// (the modulus has no gradient at 0), |c| taken as complex_magnitude (chroma/magnitude.h)
// takes it and w c formed as a complex product with w + 0i. The coefficients c, layout and
// threads as apply_cqt_adjoint_rows; each signal's weighting runs on the thread of its adjoint.
// The values are those of apply_cqt_adjoint_rows on coefficients weighted so, bit for bit.
// Throws as apply_cqt_adjoint_rows.
void apply_cqt_modulus_adjoint_rows(const CqtPlan& plan, int32_t n_bins, int32_t n_frames,
                                    int64_t n_signals, const float* c, const ModulusGradient& grad,
                                    float* out);

// make_cqt_adjoint and one application, for a single use: A* c for n_samples samples.
// Needs c.n_bins == params.n_bins and 0 <= c.n_frames <= the forward's frame count for
// n_samples; throws as make_cqt_adjoint. Returns n_samples floats.
std::vector<float> compute_cqt_adjoint(const CoefficientView& c, const CqtParams& params,
                                       int64_t n_samples, const float* bin_weights = nullptr);

}  // namespace velmorand::inverse
