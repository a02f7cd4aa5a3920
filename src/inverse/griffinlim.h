// Phase recovery from constant-Q magnitudes: the fast Griffin-Lim iteration of Perraudin,
// Balazs and Sondergaard (2013) on the engine's forward transform and the weighted
// least-squares inverse of least_squares.h. Each iteration imposes the given magnitudes on
// the current coefficients, projects them onto the transforms of signals (a warm-started
// least-squares step), and extrapolates with the momentum:
//   t_n = A x_n with x_n fitted to m * phase(c_{n-1}),  c_n = t_n + momentum (t_n - t_{n-1}).
#pragma once

#include <cstdint>
#include <vector>

#include "inverse/least_squares.h"

namespace velmorand::inverse {

struct GriffinLimSettings {
  int32_t n_iter = 32;           // magnitude projections
  double momentum = 0.99;        // 0 is the original Griffin-Lim
  int32_t steps_per_iter = 1;    // least-squares steps of each projection
  int32_t final_steps = 8;       // least-squares steps of the last inverse
};

// magnitude: n_bins x n_frames non-negative floats, bin-major; initial: the coefficients the
// first projection starts from (their phases are taken, their magnitudes replaced), same
// layout. Returns the n_samples samples of the final inverse. A coefficient whose extrapolated
// value is exactly 0 gets the phase 0. Throws what make_inverse_problem and refine throw.
// Deterministic whatever the thread count; uses the problem's scratch, so one problem serves
// one call at a time.
std::vector<float> compute_griffinlim_cqt(InverseProblem& problem, const float* magnitude,
                                          const Coefficients& initial, const GriffinLimSettings& settings);

}  // namespace velmorand::inverse
