#include "inverse/griffinlim.h"

#include <cmath>
#include <cstddef>

namespace velmorand::inverse {

namespace {

// target = magnitude * c / |c|, with phase 0 where c is 0.
void impose_magnitude(const float* magnitude, const Coefficients& c, Coefficients& target) {
  for (std::size_t i = 0; i < c.re.size(); ++i) {
    const double re = c.re[i], im = c.im[i];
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

std::vector<float> compute_griffinlim_cqt(const InverseProblem& problem, const float* magnitude,
                                          const Coefficients& initial, const GriffinLimSettings& settings) {
  Iterate it = zero_iterate(problem);
  Coefficients target = initial;
  impose_magnitude(magnitude, initial, target);
  Coefficients previous = it.rebuilt;  // t_{n-1}, zero before the first projection
  Coefficients extrapolated = it.rebuilt;
  const float momentum = static_cast<float>(settings.momentum);
  for (int32_t n = 0; n < settings.n_iter; ++n) {
    refine(problem, target, it, settings.steps_per_iter);
    const Coefficients& t = it.rebuilt;
    for (std::size_t i = 0; i < t.re.size(); ++i) {
      extrapolated.re[i] = t.re[i] + momentum * (t.re[i] - previous.re[i]);
      extrapolated.im[i] = t.im[i] + momentum * (t.im[i] - previous.im[i]);
    }
    previous = t;
    impose_magnitude(magnitude, extrapolated, target);
  }
  refine(problem, target, it, settings.final_steps);
  return std::move(it.x);
}

}  // namespace velmorand::inverse
