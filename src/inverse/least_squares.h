// The weighted least-squares problem behind the inverse: find the signal x of n_samples
// samples whose forward transform A x is closest to given coefficients c in the norm
// sum_k w_k^2 sum_t |(A x - c)[k, t]|^2, by conjugate gradients on the normal equations
// A* W^2 A x = A* W^2 c (CGLS). Each step costs one forward and one adjoint transform.
//
// The weight w_k of a bin is the reciprocal of its filter's peak response to a unit complex
// exponential at the input rate, estimated from the kernel row's energy and the filter's
// length (exact up to a factor of the window's shape, which all bins share; the largest
// kernel value would miss the peak by up to half a spectrum bin). The bins then overlap into an operator A* W^2 A that is close
// to a constant times the identity on the band the filters cover (their spacing and widths are
// both proportional to frequency, and every octave's frames are hop input samples apart), so a
// few steps reach single-precision accuracy where the frames oversample the signal. For
// coefficients that are the transform of a signal the weights do not change the solution;
// for edited coefficients they choose the closest consistent ones in the weighted norm.
//
// Started from x = 0, the iterates stay in the range of A*: whatever no frame sees (samples
// between the frames of filters shorter than the hop, frequencies outside the filters' bands)
// stays zero, the minimum-norm answer, instead of being guessed.
//
// An InverseProblem is built once per request and length and then holds every buffer a step
// needs (the adjoint's blocks and scratch, the residual, gradient, direction and its image),
// so that the steps of icqt and the many projections of phase recovery allocate nothing. The
// forward inside a step runs the engine's block pipeline on the plan the adjoint holds,
// without validating, planning or looking up kernels again.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/cqt.h"
#include "inverse/cqt_adjoint.h"

namespace velmorand::inverse {

// Split-complex coefficients of one problem, bin-major.
struct Coefficients {
  std::vector<float> re, im;
};

// One request and length, and the scratch of its steps. Built by make_inverse_problem; the
// request fields are read only after. One problem serves one solve at a time (its scratch
// changes); distinct problems may be solved at once.
struct InverseProblem {
  CqtParams params;
  int64_t n_samples = 0;
  int32_t n_bins = 0;
  int32_t n_frames = 0;                 // columns of c; at most the forward's for n_samples
  std::vector<float> squared_weights;   // w_k^2 per bin
  CqtAdjoint adjoint;                   // A* W^2, with the plan and kernels the forward uses
  // Scratch of refine, written before it is read: the residual and the direction's image
  // (n_bins * n_frames each), the gradient and the direction (n_samples each).
  AlignedBuffer residual_re, residual_im, image_re, image_im;
  AlignedBuffer gradient, direction;
};

// Throws std::invalid_argument when n_bins differs from params.n_bins or n_frames exceeds the
// forward's frame count for n_samples, and what validate_cqt_request throws; std::bad_alloc.
InverseProblem make_inverse_problem(const CqtParams& params, int64_t n_samples, int32_t n_bins,
                                    int32_t n_frames);

// The forward transform of the n_samples floats at x, first n_frames columns only, into
// re and im (n_bins * n_frames each, bin-major): the values of compute_cqt, bit for bit.
// Each range of frames builds a block pipeline of its own per call (the engine has no way to
// reuse one for a new input). Throws std::bad_alloc and what the pool throws.
void forward_columns(const InverseProblem& problem, const float* x, float* re, float* im);

// An iterate and, when track_transform is set, its transform: rebuilt is then A x (first
// n_frames columns) after every refine.
struct Iterate {
  std::vector<float> x;
  Coefficients rebuilt;
  bool track_transform = true;
};

// The zero signal and (when tracked) its zero transform.
Iterate zero_iterate(const InverseProblem& problem, bool track_transform = true);

// Runs up to n_steps CGLS steps towards target from it, in place, restarting the recurrence
// at it (so it may be a warm start, as from the previous target in phase recovery; a warm
// start needs its transform tracked, an untracked iterate must be zero). Stops
// after the first step whose weighted residual sum_k w_k^2 |target - A x|^2 is at most
// tolerance times the target's own weighted energy (0: never), or when the gradient vanishes.
// Returns the steps taken. Deterministic: the same inputs give the same bits and the same
// number of steps whatever the thread count. Throws std::bad_alloc (the adjoint's scratch on
// a first call, the forward's pipelines on any) and what the pool throws.
int32_t refine(InverseProblem& problem, const Coefficients& target, Iterate& it, int32_t n_steps,
               double tolerance = 0.0);

}  // namespace velmorand::inverse
