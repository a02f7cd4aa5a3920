// A sample is non-finite exactly when its eight exponent bits are all set; the test runs on
// the bit patterns (finite_scan_kernel.inc), in runs of 2^14 samples between which a threaded
// scan's ranges look whether another has found the answer already.
#include "engine/finite_scan.h"

#include <atomic>

#include "common/cpu_dispatch.h"
#include "engine/finite_scan_kernel.h"
#include "engine/parallel_ranges.h"

namespace velmorand {

namespace {

// One range finds, the others give up at their next check, every 2^14 samples.
constexpr int64_t check_every = int64_t{1} << 14;
constexpr int64_t min_threaded = int64_t{1} << 20;
constexpr int64_t min_per_range = int64_t{1} << 19;

using FiniteFunction = bool (*)(const unsigned char*, int64_t);

FiniteFunction choose_kernel() {
#if defined(VELMORAND_HAVE_AVX512_PATH)
  if (active_simd_path() == SimdPath::avx512) return detail::samples_finite_avx512;
#endif
#if defined(VELMORAND_HAVE_AVX2_PATH)
  if (active_simd_path() != SimdPath::portable) return detail::samples_finite_avx2;
#endif
  return detail::samples_finite_portable;
}

bool range_finite(const float* samples, int64_t first, int64_t last, const std::atomic<bool>* found) {
  const FiniteFunction finite = choose_kernel();
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(samples);
  for (int64_t i = first; i < last;) {
    const int64_t stop = last - i > check_every ? i + check_every : last;
    if (!finite(bytes + 4 * i, stop - i)) return false;
    i = stop;
    if (found && found->load(std::memory_order_relaxed)) return true;  // the answer is known
  }
  return true;
}

}  // namespace

bool all_finite(const float* samples, int64_t n, bool threads) {
  if (n <= 0) return true;
  const RangePlan plan = !threads || n < min_threaded
                             ? RangePlan{1, n}
                             : plan_ranges(n, requested_thread_count(), min_threaded, min_per_range,
                                           max_worker_threads);
  if (plan.n_threads < 2) return range_finite(samples, 0, n, nullptr);
  std::atomic<bool> found{false};
  run_ranges_on_threads(n, plan, [&](int64_t first, int64_t last) {
    if (!range_finite(samples, first, last, &found)) found.store(true, std::memory_order_relaxed);
  });
  return !found.load();
}

}  // namespace velmorand
