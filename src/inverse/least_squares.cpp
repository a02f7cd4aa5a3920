#include "inverse/least_squares.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "engine/kernel_cache.h"
#include "inverse/octave_layout.h"

namespace velmorand::inverse {

namespace {

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return s;
}

// sum_k w_k^2 sum_t |c[k, t]|^2
double weighted_energy(const InverseProblem& problem, const Coefficients& c) {
  const std::size_t n_frames = static_cast<std::size_t>(problem.n_frames);
  double total = 0;
  for (int32_t k = 0; k < problem.n_bins; ++k) {
    double row = 0;
    const float* re = c.re.data() + static_cast<std::size_t>(k) * n_frames;
    const float* im = c.im.data() + static_cast<std::size_t>(k) * n_frames;
    for (std::size_t t = 0; t < n_frames; ++t) {
      row += static_cast<double>(re[t]) * re[t] + static_cast<double>(im[t]) * im[t];
    }
    total += static_cast<double>(problem.squared_weights[k]) * row;
  }
  return total;
}

// a += alpha * b, elementwise.
void add_scaled(std::vector<float>& a, float alpha, const std::vector<float>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = a[i] + alpha * b[i];
}

std::vector<float> adjoint_of(const InverseProblem& problem, const Coefficients& c) {
  const CoefficientView view{c.re.data(), c.im.data(), problem.n_bins, problem.n_frames};
  return compute_cqt_adjoint(view, problem.params, problem.n_samples, problem.squared_weights.data());
}

}  // namespace

InverseProblem make_inverse_problem(const CqtParams& params, int64_t n_samples, int32_t n_bins,
                                    int32_t n_frames) {
  const OctaveLayout layout = plan_octave_layout(params, n_samples);
  if (n_bins != params.n_bins) {
    throw std::invalid_argument("the coefficients have " + std::to_string(n_bins) +
                                " bins, the request n_bins " + std::to_string(params.n_bins));
  }
  if (n_frames < 0 || n_frames > layout.n_frames) {
    throw std::invalid_argument("the coefficients have " + std::to_string(n_frames) +
                                " frames, more than the " + std::to_string(layout.n_frames) +
                                " of the transform of " + std::to_string(n_samples) + " samples");
  }
  InverseProblem problem;
  problem.params = params;
  problem.n_samples = n_samples;
  problem.n_bins = n_bins;
  problem.n_frames = n_frames;
  problem.squared_weights.assign(static_cast<std::size_t>(n_bins), 0.0f);
  for (const OctaveStage& stage : layout.octaves) {
    const OctaveKernel& kernel =
        request_octave_kernel(layout.bank, params, stage.lo, stage.hi, stage.sr, layout.base_sr);
    const std::vector<double> lengths =
        request_filter_lengths(layout.bank, params, stage.lo, kernel.n_rows, stage.sr);
    for (int32_t r = 0; r < kernel.n_rows; ++r) {
      // The filter's peak response squared, up to a factor of the window shape that all bins
      // share: its energy (Parseval, whatever the grid offset of its centre) times its length.
      double energy = 0;
      for (int32_t e = kernel.row_offsets[r]; e < kernel.row_offsets[r + 1]; ++e) {
        energy += std::norm(std::complex<double>(kernel.values[e]));
      }
      // Each halving before the octave multiplies a tone's amplitude by sqrt(2).
      const int32_t k = stage.lo + r;
      const double scale = layout.bin_scales[k];
      const double peak_squared =
          energy * lengths[r] * kernel.n_fft * std::exp2(stage.n_halvings) * scale * scale;
      // A bin whose filter is all zero (a one-tap filter) carries nothing to fit.
      problem.squared_weights[k] = peak_squared > 0 ? static_cast<float>(1.0 / peak_squared) : 0.0f;
    }
  }
  return problem;
}

void forward_columns(const InverseProblem& problem, const float* x, float* re, float* im) {
  const CqtResult full = compute_cqt(x, problem.n_samples, problem.params);
  const std::size_t n_frames = static_cast<std::size_t>(problem.n_frames);
  const std::size_t full_frames = static_cast<std::size_t>(full.n_frames);
  for (int32_t k = 0; k < problem.n_bins; ++k) {
    const std::size_t from = static_cast<std::size_t>(k) * full_frames;
    const std::size_t to = static_cast<std::size_t>(k) * n_frames;
    std::copy_n(full.real.data() + from, n_frames, re + to);
    std::copy_n(full.imag.data() + from, n_frames, im + to);
  }
}

Iterate zero_iterate(const InverseProblem& problem) {
  const std::size_t n_coef = static_cast<std::size_t>(problem.n_bins) * static_cast<std::size_t>(problem.n_frames);
  Iterate it;
  it.x.assign(static_cast<std::size_t>(problem.n_samples), 0.0f);
  it.rebuilt.re.assign(n_coef, 0.0f);
  it.rebuilt.im.assign(n_coef, 0.0f);
  return it;
}

int32_t refine(const InverseProblem& problem, const Coefficients& target, Iterate& it, int32_t n_steps,
               double tolerance) {
  if (n_steps < 1 || problem.n_samples == 0) return 0;
  // residual = target - A x, unweighted; the weights enter through the adjoint and the norm.
  Coefficients residual = target;
  add_scaled(residual.re, -1.0f, it.rebuilt.re);
  add_scaled(residual.im, -1.0f, it.rebuilt.im);
  const double enough = tolerance > 0 ? tolerance * weighted_energy(problem, target) : 0.0;

  std::vector<float> gradient = adjoint_of(problem, residual);
  double gamma = dot(gradient, gradient);
  if (!(gamma > 0)) return 0;
  std::vector<float> direction = gradient;
  Coefficients image;  // A direction
  image.re.resize(residual.re.size());
  image.im.resize(residual.im.size());

  for (int32_t step = 0; step < n_steps; ++step) {
    forward_columns(problem, direction.data(), image.re.data(), image.im.data());
    const double delta = weighted_energy(problem, image);
    if (!(delta > 0)) return step;
    const float alpha = static_cast<float>(gamma / delta);
    add_scaled(it.x, alpha, direction);
    add_scaled(it.rebuilt.re, alpha, image.re);
    add_scaled(it.rebuilt.im, alpha, image.im);
    if (step + 1 == n_steps) return n_steps;
    add_scaled(residual.re, -alpha, image.re);
    add_scaled(residual.im, -alpha, image.im);
    if (tolerance > 0 && weighted_energy(problem, residual) <= enough) return step + 1;
    gradient = adjoint_of(problem, residual);
    const double gamma_next = dot(gradient, gradient);
    if (!(gamma_next > 0)) return step + 1;
    const float beta = static_cast<float>(gamma_next / gamma);
    for (std::size_t i = 0; i < direction.size(); ++i) direction[i] = gradient[i] + beta * direction[i];
    gamma = gamma_next;
  }
  return n_steps;
}

}  // namespace velmorand::inverse
