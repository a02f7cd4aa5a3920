#include "inverse/griffinlim.h"

#include <cmath>
#include <cstddef>

namespace velmorand::inverse {

namespace {

// target = magnitude * c / |c|, with phase 0 where c is 0, for c = t + momentum (t - previous);
// previous becomes t. One pass over the coefficients.
void extrapolate_and_impose(const float* magnitude, const Coefficients& t, float momentum,
                            Coefficients& previous, Coefficients& target) {
  for (std::size_t i = 0; i < t.re.size(); ++i) {
    const float t_re = t.re[i], t_im = t.im[i];
    const double re = t_re + momentum * (t_re - previous.re[i]);
    const double im = t_im + momentum * (t_im - previous.im[i]);
    previous.re[i] = t_re;
    previous.im[i] = t_im;
    const double modulus = std::sqrt(re * re + im * im);
    if (modulus > 0) {
      const double f = magnitude[i] / modulus;
      target.re[i] = static_cast<float>(re * f);
      target.im[i] = static_cast<float>(im * f);
    } else {
      target.re[i] = magnitude[i];
      target.im[i] = 0.0f;
    }
  }
}

}  // namespace

std::vector<float> compute_griffinlim_cqt(InverseProblem& problem, const float* magnitude,
                                          const Coefficients& initial, const GriffinLimSettings& settings) {
  Iterate it = zero_iterate(problem);
  Coefficients target = initial;
  // With momentum 0 and a zero previous, the first pass imposes the magnitudes on initial.
  Coefficients previous = it.rebuilt;  // t_{n-1}, zero before the first projection
  extrapolate_and_impose(magnitude, initial, 0.0f, previous, target);
  previous = it.rebuilt;
  const float momentum = static_cast<float>(settings.momentum);
  for (int32_t n = 0; n < settings.n_iter; ++n) {
    refine(problem, target, it, settings.steps_per_iter);
    extrapolate_and_impose(magnitude, it.rebuilt, momentum, previous, target);
  }
  refine(problem, target, it, settings.final_steps);
  return std::move(it.x);
}

}  // namespace velmorand::inverse
