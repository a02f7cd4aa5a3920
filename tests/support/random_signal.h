// Reproducible test signals for the C++ tests: uniform noise in [-1, 1] from a seed, the same
// samples for a seed wherever one standard library builds the tests (the distribution's
// algorithm is the library's own, so no test compares these samples with stored values).
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace velmorand::test_support {

inline std::vector<float> uniform_noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

}  // namespace velmorand::test_support
