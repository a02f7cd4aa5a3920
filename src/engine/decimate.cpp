// Decimate-by-two in polyphase form: the even input samples meet the centre tap, the odd ones
// the 32 odd taps, so each output costs 33 multiply-adds; the sums themselves are in
// decimate_kernel.inc, built for the baseline and for AVX2.
#include "engine/decimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/kernel_tiers.h"
#include "engine/decimate_kernel.h"

namespace velmorand {

namespace {

constexpr int n_design_taps = 65;
constexpr int design_centre = 32;
constexpr int n_odd_taps = halfband_odd_taps;
static_assert(2 * n_odd_taps + 1 == n_design_taps, "the odd taps and the centre make the design");

// I0(z) from its power series, summed in increasing k and cut after k = 39; for z <= 8 the
// last terms lie far below one double ulp of the sum.
double bessel_i0_series(double z_squared) {
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k <= 39; ++k) {
    const double two_k = 2.0 * k;
    term = term * z_squared * (1.0 / (two_k * two_k));
    sum += term;
  }
  return sum;
}

HalfbandFilter build_halfband_filter() {
  constexpr double half_pi = 1.5707963267948966;
  constexpr double pi = 3.141592653589793;
  constexpr double inv_i0_of_beta = 0.0023388305127333268;  // 1 / I0(8)
  constexpr double beta = 8.0;

  double raw[n_design_taps];
  for (int n = 0; n < n_design_taps; ++n) {
    const double x = n - design_centre;
    const double ideal = (n == design_centre) ? 0.5 : std::sin(x * half_pi) / (x * pi);
    const double t = 2.0 * n / (n_design_taps - 1) - 1.0;
    const double z = beta * std::sqrt(std::max(0.0, 1.0 - t * t));
    raw[n] = ideal * inv_i0_of_beta * bessel_i0_series(z * z);
  }
  // The sum includes the even positions, which are zero only in exact arithmetic.
  double total = 0.0;
  for (double h : raw) total += h;
  const double inv_total = 1.0 / total;

  HalfbandFilter f;
  f.centre = static_cast<float>(raw[design_centre] * inv_total);
  for (int k = 0; k < n_odd_taps; ++k) f.odd_taps[k] = static_cast<float>(raw[2 * k + 1] * inv_total);
  return f;
}

using DecimateFunction = void (*)(const detail::DecimateArgs&);

constexpr KernelTiers<DecimateFunction> decimate_tiers{
    detail::decimate_outputs_portable, VELMORAND_AVX2_BUILD(detail::decimate_outputs_avx2),
    VELMORAND_AVX512_BUILD(detail::decimate_outputs_avx512)};

DecimateFunction choose_kernel() { return decimate_tiers.pick(); }

}  // namespace

const HalfbandFilter& halfband_filter() {
  static const HalfbandFilter table = build_halfband_filter();  // thread-safe one-time init
  return table;
}

void compute_decimation(const PendingDecimation& pending, int64_t first, int64_t last) {
  const HalfbandFilter& f = halfband_filter();
  const detail::DecimateArgs args{pending.signal, pending.n_samples, f.centre, f.odd_taps,
                                  pending.out,    first,             last};
  choose_kernel()(args);
}

}  // namespace velmorand
