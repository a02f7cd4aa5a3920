// Slow, obviously correct yardsticks for the FFT tests: a double-precision FFT (checked against
// the direct DFT sum in its own test) and helpers to compare float spectra with it.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include "support/random_signal.h"

namespace velmorand::fft::testing {

using cd = std::complex<double>;

// X[m] = sum_j x[j] e^(-2 pi i jm / n), by the direct sum.
inline std::vector<cd> direct_dft(const std::vector<cd>& x) {
  const std::size_t n = x.size();
  std::vector<cd> out(n);
  for (std::size_t m = 0; m < n; ++m) {
    cd acc = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const double a = -2.0 * std::numbers::pi * static_cast<double>((j * m) % n) / static_cast<double>(n);
      acc += x[j] * cd(std::cos(a), std::sin(a));
    }
    out[m] = acc;
  }
  return out;
}

// The same by iterative radix-2 decimation in time, in double; n a power of two. In place
// after a bit-reversal permutation, with every twiddle taken from one table of cos and sin of
// 2 pi k / n, so its error is a few double epsilons times log2 n, far below float's.
inline std::vector<cd> reference_fft(std::vector<cd> x) {
  const std::size_t n = x.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  std::vector<cd> w(n / 2);
  for (std::size_t k = 0; k < n / 2; ++k) {
    const double a = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    w[k] = cd(std::cos(a), std::sin(a));
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t stride = n / len;
    for (std::size_t i = 0; i < n; i += len) {
      for (std::size_t k = 0; k < len / 2; ++k) {
        const cd t = w[k * stride] * x[i + k + len / 2];
        x[i + k + len / 2] = x[i + k] - t;
        x[i + k] += t;
      }
    }
  }
  return x;
}

inline double peak_of(const std::vector<cd>& spectrum) {
  double peak = 0;
  for (const cd& v : spectrum) peak = std::max(peak, std::abs(v));
  return peak;
}

// Allowed error of a float FFT of n = 2^k points, relative to the spectrum's peak. Each of
// the k butterfly levels rounds every value once or twice and uses twiddles rounded to float,
// so the error grows like k float epsilons of the data's scale; the peak bounds that scale
// from above, and the factor 2 covers the two roundings per level. An error in a twiddle
// index or sign, a wrong packing or a lane mix-up is orders of magnitude larger.
inline double tolerance(int32_t log2n, double peak) {
  const double eps = std::ldexp(1.0, -23);
  return 2.0 * std::max(1, log2n) * eps * peak;
}

}  // namespace velmorand::fft::testing
