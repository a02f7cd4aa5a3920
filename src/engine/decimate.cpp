// Decimate-by-two in polyphase form: the even input samples meet the centre tap, the odd ones
// the 32 odd taps, so each output costs 33 multiply-adds; the sums themselves are in
// decimate_kernel.inc, built for the baseline and for AVX2.
#include "engine/decimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/kernel_tiers.h"
#include "engine/decimate_kernel.h"
#include "engine/parallel_ranges.h"

namespace velmorand {

namespace {

constexpr int n_design_taps = 65;
constexpr int design_centre = 32;
constexpr int n_odd_taps = 32;
// Threads pay off from about 2^16 outputs; each gets at least 2^15.
constexpr int64_t min_threaded_outputs = int64_t{1} << 16;
constexpr int64_t min_outputs_per_thread = int64_t{1} << 15;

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

RangePlan plan_decimation(int64_t n_outputs, int32_t n_requested) {
  return plan_ranges(n_outputs, n_requested, min_threaded_outputs, min_outputs_per_thread,
                     max_worker_threads);
}

PendingDecimation begin_decimation(DecimationState& state) {
  const int64_t n = std::max<int32_t>(state.length, 0);
  const int64_t n_out = (n + 1) / 2;
  AlignedBuffer& out = state.outputs[state.next_output];
  out.resize(static_cast<std::size_t>(n_out));
  return PendingDecimation{state.signal, n, out.data(), n_out};
}

void compute_decimation(const PendingDecimation& pending, int64_t first, int64_t last) {
  const HalfbandFilter& f = halfband_filter();
  const detail::DecimateArgs args{pending.signal, pending.n_samples, f.centre, f.odd_taps,
                                  pending.out,    first,             last};
  choose_kernel()(args);
}

void finish_decimation(DecimationState& state, const PendingDecimation& pending) {
  state.signal = pending.out;
  state.length = static_cast<int32_t>(pending.n_outputs);
  state.next_output = 1 - state.next_output;
}

void decimate_by_two(DecimationState& state) {
  const PendingDecimation pending = begin_decimation(state);
  const int64_t n_out = pending.n_outputs;
  // The variable is read only when threads could be used, as for frames.
  const RangePlan plan = n_out < min_threaded_outputs
                             ? RangePlan{1, n_out}
                             : plan_decimation(n_out, requested_thread_count());
  if (plan.n_threads < 2) {
    compute_decimation(pending, 0, n_out);
  } else {
    run_ranges_on_threads(n_out, plan, [&pending](int64_t first, int64_t last) {
      compute_decimation(pending, first, last);
    });
  }
  finish_decimation(state, pending);
}

}  // namespace velmorand
