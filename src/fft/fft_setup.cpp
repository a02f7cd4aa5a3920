#include "fft/fft_setup.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace velmorand::fft {

int32_t ceil_log2(int64_t n) {
  int32_t k = 0;
  while ((int64_t{1} << k) < n) ++k;
  return k;
}

FftSetup create_fft_setup(int32_t log2n) {
  if (log2n < 0 || log2n > max_log2n) {
    throw std::invalid_argument("fft size 2^" + std::to_string(log2n) + " is outside 2^0 .. 2^30");
  }
  FftSetup s;
  s.log2n = log2n;
  s.n = int32_t{1} << log2n;
  // Twiddles of the complex FFT of size n: w^j = e^(-2 pi i j / n), j < n/2, in double then
  // rounded, so every size's table is accurate to the last float bit.
  const std::size_t n_tw = s.n / 2;
  s.twiddle_re.resize(n_tw);
  s.twiddle_im.resize(n_tw);
  for (std::size_t j = 0; j < n_tw; ++j) {
    const double a = -6.283185307179586 * static_cast<double>(j) / static_cast<double>(s.n);
    s.twiddle_re[j] = static_cast<float>(std::cos(a));
    s.twiddle_im[j] = static_cast<float>(std::sin(a));
  }
  return s;
}

namespace {
struct FftSetupCache {
  std::mutex mutex;
  std::unordered_map<int32_t, std::unique_ptr<FftSetup>> setups;
  int64_t n_created = 0;
};

FftSetupCache& cache() {
  static FftSetupCache* instance = new FftSetupCache();  // handles live until exit
  return *instance;
}
}  // namespace

const FftSetup& get_fft_setup(int32_t log2n) {
  FftSetupCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.setups.find(log2n);
  if (it != c.setups.end()) return *it->second;
  auto setup = std::make_unique<FftSetup>(create_fft_setup(log2n));
  const FftSetup& ref = *setup;
  c.setups.emplace(log2n, std::move(setup));
  ++c.n_created;
  return ref;
}

int64_t fft_setup_count() {
  FftSetupCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.n_created;
}

}  // namespace velmorand::fft
