// A sample is non-finite exactly when its eight exponent bits are all set; the test runs on
// the bit patterns, 64 samples per step so that the compiler vectorises it, and a step's
// verdict is one OR over the lanes.
#include "engine/finite_scan.h"

#include <atomic>
#include <cstring>

#include "engine/parallel_ranges.h"

namespace velmorand {

namespace {

constexpr uint32_t exponent_bits = 0x7f800000u;
constexpr int64_t step = 64;
// One range finds, the others give up at their next check, every 2^14 samples.
constexpr int64_t check_every = int64_t{1} << 14;
constexpr int64_t min_threaded = int64_t{1} << 20;
constexpr int64_t min_per_range = int64_t{1} << 19;

bool range_finite(const float* samples, int64_t first, int64_t last, const std::atomic<bool>* found) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(samples);
  int64_t i = first;
  while (i < last) {
    const int64_t stop = last - i > check_every ? i + check_every : last;
    for (; i + step <= stop; i += step) {
      uint32_t lanes[step];
      std::memcpy(lanes, bytes + 4 * i, sizeof lanes);
      uint32_t bad = 0;
      for (int64_t l = 0; l < step; ++l) bad |= ((lanes[l] & exponent_bits) == exponent_bits) ? 1u : 0u;
      if (bad) return false;
    }
    for (; i < stop; ++i) {
      uint32_t u;
      std::memcpy(&u, bytes + 4 * i, sizeof u);
      if ((u & exponent_bits) == exponent_bits) return false;
    }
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
