// Decimate-by-two in polyphase form: the even input samples meet the centre tap, the odd ones
// the 32 odd taps, so each output costs 33 multiply-adds over contiguous memory.
#include "engine/decimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/simd.h"

namespace velmorand {

namespace {

constexpr int n_design_taps = 65;
constexpr int design_centre = 32;
constexpr int n_odd_taps = 32;
// Zeros in front of the odd samples: output 0 reaches back to input -31, odd sample -16.
constexpr std::size_t n_lead_zeros = 16;
constexpr float gain_sqrt2 = 1.41421354f;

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

float output_scalar(const HalfbandFilter& f, const float* even, const float* padded, std::size_t j) {
  float acc = f.centre * even[j];
  for (int k = 0; k < n_odd_taps; ++k) acc = acc + f.odd_taps[k] * padded[j + k];
  return gain_sqrt2 * acc;
}

// Consecutive outputs one per lane, in n_groups vectors of four, each lane summed in exactly
// the order of output_scalar, so every path agrees to the last bit. Several independent
// vectors hide the latency of the 33 dependent additions of each sum.
template <int n_groups>
void outputs_vector(const HalfbandFilter& f, const float* even, const float* padded, std::size_t j,
                    float* out) {
  using simd::v4f, simd::load4, simd::splat4;
  v4f acc[n_groups];
  const v4f centre = splat4(f.centre);
  for (int g = 0; g < n_groups; ++g) acc[g] = centre * load4(even + j + 4 * g);
  for (int k = 0; k < n_odd_taps; ++k) {
    const v4f tap = splat4(f.odd_taps[k]);
    for (int g = 0; g < n_groups; ++g) acc[g] = acc[g] + tap * load4(padded + j + 4 * g + k);
  }
  for (int g = 0; g < n_groups; ++g) simd::store4(out + j + 4 * g, splat4(gain_sqrt2) * acc[g]);
}

}  // namespace

const HalfbandFilter& halfband_filter() {
  static const HalfbandFilter table = build_halfband_filter();  // thread-safe one-time init
  return table;
}

void decimate_by_two(DecimationState& state) {
  const HalfbandFilter& f = halfband_filter();
  const std::size_t n = static_cast<std::size_t>(std::max<int32_t>(state.length, 0));
  const std::size_t n_out = (n + 1) / 2;
  const std::size_t n_odd = n / 2;
  const float* x = state.signal;

  state.even.resize(n_out);
  state.odd.resize(std::max<std::size_t>(1, n_odd));
  for (std::size_t i = 0; i < n_odd; ++i) {
    state.even[i] = x[2 * i];
    state.odd[i] = x[2 * i + 1];
  }
  if (n % 2 == 1) state.even[n_odd] = x[n - 1];

  // The odd samples framed by zeros remove every bounds test from the 32-tap sums.
  const std::size_t n_padded = n_out + n_odd_taps - 1;
  state.padded.resize(n_padded);
  float* padded = state.padded.data();
  std::memset(padded, 0, n_lead_zeros * sizeof(float));
  if (n_odd > 0) std::memcpy(padded + n_lead_zeros, state.odd.data(), n_odd * sizeof(float));
  std::memset(padded + n_lead_zeros + n_odd, 0, (n_padded - n_lead_zeros - n_odd) * sizeof(float));

  std::vector<float>& out = state.outputs[state.next_output];
  out.resize(n_out);
  const float* even = state.even.data();
  std::size_t j = 0;
  if (n >= 7) {
    for (; j + 16 <= n_out; j += 16) outputs_vector<4>(f, even, padded, j, out.data());
    for (; j + 4 <= n_out; j += 4) outputs_vector<1>(f, even, padded, j, out.data());
  }
  for (; j < n_out; ++j) out[j] = output_scalar(f, even, padded, j);

  state.signal = out.data();
  state.length = static_cast<int32_t>(n_out);
  state.next_output = 1 - state.next_output;
}

}  // namespace velmorand
