#include "engine/window.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/parameter_error.h"

namespace velmorand {

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr double pi = 3.141592653589793;

// sum_j c_j (-1)^j cos(j 2 pi i / n): SciPy's general cosine family, periodic.
double cosine_sum(const double* c, int n_terms, int32_t i, int32_t n) {
  const double x = (static_cast<double>(i) * two_pi) / static_cast<double>(n);
  double w = 0.0;
  double sign = 1.0;
  for (int j = 0; j < n_terms; ++j) {
    w += sign * c[j] * std::cos(static_cast<double>(j) * x);
    sign = -sign;
  }
  return w;
}

// Modified Bessel function of the first kind, order 0, by its power series
// sum ((x/2)^k / k!)^2, whose terms all are positive: no cancellation, and for |x| <= 700 it
// converges to double precision within some 800 terms.
double bessel_i0(double x) {
  const double q = 0.25 * x * x;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 2000; ++k) {
    term *= q / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

double tukey_value(double alpha, int32_t i, int32_t n) {
  // The symmetric window of m = n + 1 points, as SciPy lays out its three parts.
  if (alpha <= 0) return 1.0;
  const double m1 = static_cast<double>(n);  // m - 1
  if (alpha >= 1) return 0.5 - 0.5 * std::cos((static_cast<double>(i) * two_pi) / m1);
  const int64_t width = static_cast<int64_t>(std::floor(alpha * m1 / 2.0));
  const double x = static_cast<double>(i);
  if (i <= width) return 0.5 * (1.0 + std::cos(pi * (-1.0 + 2.0 * x / alpha / m1)));
  if (i < int64_t{n} - width) return 1.0;
  return 0.5 * (1.0 + std::cos(pi * (-2.0 / alpha + 1.0 + 2.0 * x / alpha / m1)));
}

}  // namespace

double window_value(const WindowSpec& window, int32_t i, int32_t n) {
  static constexpr double hamming[] = {0.54, 0.46};
  static constexpr double blackman[] = {0.42, 0.50, 0.08};
  static constexpr double blackmanharris[] = {0.35875, 0.48829, 0.14128, 0.01168};
  static constexpr double nuttall[] = {0.3635819, 0.4891775, 0.1365995, 0.0106411};
  static constexpr double flattop[] = {0.21557895, 0.41663158, 0.277263158, 0.083578947,
                                       0.006947368};
  // SciPy's one-point windows are all 1 (the kernel keeps its own one-tap hann, which is 0).
  if (n == 1) return 1.0;
  switch (window.kind) {
    case WindowKind::hann:
      return 0.5 - 0.5 * std::cos((static_cast<double>(i) * two_pi) * (1.0 / n));
    case WindowKind::hamming:
      return cosine_sum(hamming, 2, i, n);
    case WindowKind::blackman:
      return cosine_sum(blackman, 3, i, n);
    case WindowKind::blackmanharris:
      return cosine_sum(blackmanharris, 4, i, n);
    case WindowKind::nuttall:
      return cosine_sum(nuttall, 4, i, n);
    case WindowKind::flattop:
      return cosine_sum(flattop, 5, i, n);
    case WindowKind::bartlett: {
      // 2 i / n up to the middle, 2 - 2 i / n after it.
      const double r = (2.0 * static_cast<double>(i)) / static_cast<double>(n);
      return 2.0 * i <= n ? r : 2.0 - r;
    }
    case WindowKind::boxcar:
      return 1.0;
    case WindowKind::kaiser: {
      const double beta = window.param;
      const double r = (2.0 * static_cast<double>(i)) / static_cast<double>(n) - 1.0;
      return bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / bessel_i0(beta);
    }
    case WindowKind::tukey:
      return tukey_value(window.param, i, n);
  }
  throw std::invalid_argument("window: unknown kind " +
                              std::to_string(static_cast<int32_t>(window.kind)));
}

double window_bandwidth(const WindowSpec& window) {
  if (window.kind == WindowKind::hann) return 1.50018310546875;
  constexpr int32_t n = 1000;
  double sum = 0.0, sum_squares = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double w = window_value(window, i, n);
    sum += w;
    sum_squares += w * w;
  }
  return static_cast<double>(n) * sum_squares / (sum * sum);
}

void validate_window(const WindowSpec& window) {
  const auto kind = static_cast<int32_t>(window.kind);
  if (kind < static_cast<int32_t>(WindowKind::hann) || kind > static_cast<int32_t>(WindowKind::tukey)) {
    throw_bad_parameter("window", "a known window kind", int64_t{kind});
  }
  if (window.kind == WindowKind::kaiser &&
      !(std::isfinite(window.param) && window.param >= 0 && window.param <= max_kaiser_beta)) {
    throw_bad_parameter("window", "('kaiser', beta) with beta between 0 and 700", window.param);
  }
  if (window.kind == WindowKind::tukey &&
      !(std::isfinite(window.param) && window.param >= 0 && window.param <= 1)) {
    throw_bad_parameter("window", "('tukey', alpha) with alpha between 0 and 1", window.param);
  }
}

}  // namespace velmorand
