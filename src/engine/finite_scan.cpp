// A sample is non-finite exactly when its eight exponent bits are all set; the test runs on
// the bit patterns (copy_if_finite without a copy), in runs of 2^14 samples between which a
// threaded scan's ranges look whether another has found the answer already.
#include "engine/finite_scan.h"

#include <atomic>

#include "engine/finite_copy.h"
#include "engine/parallel_ranges.h"

namespace velmorand {

namespace {

// One range finds, the others give up at their next check, every 2^14 samples.
constexpr int64_t check_every = int64_t{1} << 14;
constexpr int64_t min_threaded = int64_t{1} << 20;
constexpr int64_t min_per_range = int64_t{1} << 19;

bool range_finite(const float* samples, int64_t first, int64_t last, const std::atomic<bool>* found) {
  for (int64_t i = first; i < last;) {
    const int64_t stop = last - i > check_every ? i + check_every : last;
    if (!copy_if_finite(samples + i, nullptr, stop - i)) return false;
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
