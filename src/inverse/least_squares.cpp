#include "inverse/least_squares.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "engine/block_pipeline.h"
#include "engine/filter_bank.h"
#include "engine/parallel_ranges.h"
#include "engine/validate.h"

namespace velmorand::inverse {

namespace {

// As the whole-signal transform runs its pipelines: input blocks of 2^15 samples, and ranges
// of frames for workers from 256 frames, at least 128 each. The frames do not depend on
// either, so the forward here gives compute_cqt's values bit for bit.
constexpr int64_t block_samples = int64_t{1} << 15;
constexpr int64_t min_threaded_frames = 256;
constexpr int64_t min_frames_per_range = 128;

// Partial sums per reduction. Eight independent double accumulators, each summing a fixed
// subsequence, let the loops vectorise without reordering any one sum: the totals depend on
// the data only.
constexpr int lanes = 8;

double sum_lanes(const double (&acc)[lanes]) {
  double s = 0;
  for (int l = 0; l < lanes; ++l) s += acc[l];
  return s;
}

// sum_i a[i] b[i] in double.
double dot(const float* a, const float* b, std::size_t n) {
  double acc[lanes] = {};
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    for (int l = 0; l < lanes; ++l) acc[l] += static_cast<double>(a[i + l]) * static_cast<double>(b[i + l]);
  }
  for (int l = 0; i < n; ++i, ++l) acc[l] += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum_lanes(acc);
}

// sum_t |c[t]|^2 over one row of n values, in double.
double row_energy(const float* re, const float* im, std::size_t n) {
  return dot(re, re, n) + dot(im, im, n);
}

// sum_k w_k^2 sum_t |c[k, t]|^2
double weighted_energy(const InverseProblem& problem, const float* re, const float* im) {
  const std::size_t n_frames = static_cast<std::size_t>(problem.n_frames);
  double total = 0;
  for (int32_t k = 0; k < problem.n_bins; ++k) {
    const std::size_t at = static_cast<std::size_t>(k) * n_frames;
    total += static_cast<double>(problem.squared_weights[k]) * row_energy(re + at, im + at, n_frames);
  }
  return total;
}

// r -= alpha * image, and the weighted energy of the new r, in one pass.
double subtract_and_measure(InverseProblem& problem, float alpha) {
  const std::size_t n_frames = static_cast<std::size_t>(problem.n_frames);
  double total = 0;
  for (int32_t k = 0; k < problem.n_bins; ++k) {
    const std::size_t at = static_cast<std::size_t>(k) * n_frames;
    float* re = problem.residual_re.data() + at;
    float* im = problem.residual_im.data() + at;
    const float* a_re = problem.image_re.data() + at;
    const float* a_im = problem.image_im.data() + at;
    double acc[lanes] = {};
    std::size_t t = 0;
    for (; t + lanes <= n_frames; t += lanes) {
      for (int l = 0; l < lanes; ++l) {
        const float u = re[t + l] - alpha * a_re[t + l];
        const float v = im[t + l] - alpha * a_im[t + l];
        re[t + l] = u;
        im[t + l] = v;
        acc[l] += static_cast<double>(u) * u + static_cast<double>(v) * v;
      }
    }
    for (int l = 0; t < n_frames; ++t, ++l) {
      const float u = re[t] - alpha * a_re[t];
      const float v = im[t] - alpha * a_im[t];
      re[t] = u;
      im[t] = v;
      acc[l] += static_cast<double>(u) * u + static_cast<double>(v) * v;
    }
    total += static_cast<double>(problem.squared_weights[k]) * sum_lanes(acc);
  }
  return total;
}

// Frames first .. last - 1 of the forward transform of x into sink, on one pipeline.
void forward_range(const InverseProblem& problem, const float* x, int64_t first, int64_t last,
                   const FrameSink& sink) {
  BlockPipeline pipeline = make_block_pipeline(problem.params, problem.adjoint.plan, first, last, x);
  pipeline.sink = sink;
  const int64_t n_samples = problem.n_samples;
  int64_t end = pipeline_input_start(pipeline);
  while (end < n_samples && pipeline_complete_frames(pipeline) < last) {
    end = std::min(n_samples, end + block_samples);
    pipeline_advance_to(pipeline, end);
  }
  // The frames at the end read the zeros past the input; only an ended input gives them.
  if (pipeline_complete_frames(pipeline) < last) pipeline_finish(pipeline);
}

}  // namespace

InverseProblem make_inverse_problem(const CqtParams& params, int64_t n_samples, int32_t n_bins,
                                    int32_t n_frames) {
  InverseProblem problem;
  // The adjoint validates the request and the coefficients' shape, and holds the plan.
  problem.adjoint = make_cqt_adjoint(params, n_samples, n_bins, n_frames);
  problem.params = params;
  problem.n_samples = n_samples;
  problem.n_bins = n_bins;
  problem.n_frames = n_frames;
  const OctavePlan& plan = problem.adjoint.plan;
  const std::vector<float> bin_scales = output_bin_scales(plan.bank, params, plan.base_sr);
  problem.squared_weights.assign(static_cast<std::size_t>(n_bins), 0.0f);
  for (const OctaveLayout& octave : plan.octaves) {
    const OctaveKernel& kernel = *octave.kernel;
    const std::vector<double> lengths = request_filter_lengths(plan.bank, params, octave.lo, kernel.n_rows, octave.sr);
    for (int32_t r = 0; r < kernel.n_rows; ++r) {
      // The filter's peak response squared, up to a factor of the window shape that all bins
      // share: its energy (Parseval, whatever the grid offset of its centre) times its length.
      double energy = 0;
      for (int32_t e = kernel.row_offsets[r]; e < kernel.row_offsets[r + 1]; ++e) {
        energy += std::norm(std::complex<double>(kernel.values[e]));
      }
      // Each halving before the octave multiplies a tone's amplitude by sqrt(2).
      const int32_t k = octave.lo + r;
      const double scale = bin_scales[k];
      const double peak_squared = energy * lengths[r] * kernel.n_fft * std::exp2(octave.stage) * scale * scale;
      // A bin whose filter is all zero (a one-tap filter) carries nothing to fit.
      problem.squared_weights[k] = peak_squared > 0 ? static_cast<float>(1.0 / peak_squared) : 0.0f;
    }
  }
  // The adjoint the solver applies is the weighted one, A* W^2: its row factors take the
  // squared weights in.
  for (std::size_t o = 0; o < plan.octaves.size(); ++o) {
    std::vector<float>& factors = problem.adjoint.row_factors[o];
    for (std::size_t r = 0; r < factors.size(); ++r) {
      factors[r] = factors[r] * problem.squared_weights[static_cast<std::size_t>(plan.octaves[o].lo) + r];
    }
  }
  const std::size_t n_coef = static_cast<std::size_t>(n_bins) * static_cast<std::size_t>(n_frames);
  for (AlignedBuffer* c : {&problem.residual_re, &problem.residual_im, &problem.image_re, &problem.image_im}) {
    c->resize(n_coef);
  }
  problem.gradient.resize(static_cast<std::size_t>(n_samples));
  problem.direction.resize(static_cast<std::size_t>(n_samples));
  return problem;
}

void forward_columns(const InverseProblem& problem, const float* x, float* re, float* im) {
  const int64_t n_frames = problem.n_frames;
  if (n_frames == 0) return;
  FrameSink sink;
  sink.re = re;
  sink.im = im;
  sink.stride = n_frames;
  // Ranges of frames on the pool as compute_cqt spreads them; the frames past n_frames are
  // never computed (each pipeline stops at its range's end).
  int32_t n_requested = n_frames < min_threaded_frames ? 1 : requested_thread_count();
  const RangePlan ranges =
      n_requested < 2 ? RangePlan{1, n_frames}
                      : plan_ranges(n_frames, n_requested, min_threaded_frames, min_frames_per_range,
                                    max_worker_threads);
  if (ranges.n_threads < 2 || problem.params.pad_mode == PadMode::wrap) {
    forward_range(problem, x, 0, n_frames, sink);
    return;
  }
  run_ranges_on_threads(n_frames, ranges, [&](int64_t first, int64_t last) {
    forward_range(problem, x, first, last, sink);
  });
}

Iterate zero_iterate(const InverseProblem& problem, bool track_transform) {
  Iterate it;
  it.x.assign(static_cast<std::size_t>(problem.n_samples), 0.0f);
  it.track_transform = track_transform;
  if (track_transform) {
    const std::size_t n_coef = static_cast<std::size_t>(problem.n_bins) * static_cast<std::size_t>(problem.n_frames);
    it.rebuilt.re.assign(n_coef, 0.0f);
    it.rebuilt.im.assign(n_coef, 0.0f);
  }
  return it;
}

int32_t refine(InverseProblem& problem, const Coefficients& target, Iterate& it, int32_t n_steps,
               double tolerance) {
  if (n_steps < 1 || problem.n_samples == 0) return 0;
  float* r_re = problem.residual_re.data();
  float* r_im = problem.residual_im.data();
  float* image_re = problem.image_re.data();  // A direction
  float* image_im = problem.image_im.data();
  float* gradient = problem.gradient.data();
  float* direction = problem.direction.data();
  const std::size_t n_coef = problem.residual_re.size();
  const std::size_t n = problem.direction.size();

  // residual = target - A x, unweighted; the weights enter through the adjoint and the norm.
  if (it.track_transform) {
    for (std::size_t i = 0; i < n_coef; ++i) {
      r_re[i] = target.re[i] - it.rebuilt.re[i];
      r_im[i] = target.im[i] - it.rebuilt.im[i];
    }
  } else {
    std::copy_n(target.re.data(), n_coef, r_re);
    std::copy_n(target.im.data(), n_coef, r_im);
  }
  const double enough = tolerance > 0 ? tolerance * weighted_energy(problem, target.re.data(), target.im.data()) : 0.0;

  apply_cqt_adjoint(problem.adjoint, r_re, r_im, gradient);
  double gamma = dot(gradient, gradient, n);
  int32_t taken = 0;
  if (gamma > 0) {
    std::copy_n(gradient, n, direction);
    while (taken < n_steps) {
      forward_columns(problem, direction, image_re, image_im);
      const double delta = weighted_energy(problem, image_re, image_im);
      if (!(delta > 0)) break;
      const float alpha = static_cast<float>(gamma / delta);
      float* x = it.x.data();
      for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + alpha * direction[i];
      const double remaining = subtract_and_measure(problem, alpha);
      ++taken;
      if (taken == n_steps || (tolerance > 0 && remaining <= enough)) break;
      apply_cqt_adjoint(problem.adjoint, r_re, r_im, gradient);
      const double gamma_next = dot(gradient, gradient, n);
      if (!(gamma_next > 0)) break;
      const float beta = static_cast<float>(gamma_next / gamma);
      for (std::size_t i = 0; i < n; ++i) direction[i] = gradient[i] + beta * direction[i];
      gamma = gamma_next;
    }
  }
  // A x = target - residual: the transform follows from the residual kept anyway.
  if (it.track_transform) {
    for (std::size_t i = 0; i < n_coef; ++i) {
      it.rebuilt.re[i] = target.re[i] - r_re[i];
      it.rebuilt.im[i] = target.im[i] - r_im[i];
    }
  }
  return taken;
}

}  // namespace velmorand::inverse
