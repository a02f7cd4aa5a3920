/*
 * Numbers allocation and thread-start events with two separate atomic counters and fails those
 * that match an armed threshold. Arming clears the counters and sets the thresholds before raising
 * the armed flag; the hooks test that flag first, so while it is down they count nothing.
 * Disarming lowers it and reads the counters out.
 */
#include "common/fault_injection.h"

#if defined(VELMORAND_FAULT_INJECTION) && VELMORAND_FAULT_INJECTION

#include <atomic>
#include <system_error>

namespace velmorand::fault_injection {

namespace {
// Lock-free atomics only: the allocation hook runs inside operator new, where taking a mutex
// or allocating could recurse.
std::atomic<bool> g_armed{false};
std::atomic<int64_t> g_fail_allocation{0};
std::atomic<int64_t> g_fail_thread_start{0};
std::atomic<int64_t> g_n_allocations{0};
std::atomic<int64_t> g_n_thread_starts{0};
std::atomic<bool> g_fired{false};
std::atomic<bool> g_periodic{false};

// Whether the nth event of a kind armed with armed fails.
bool fails(int64_t nth, int64_t armed) {
  // Zero leaves this kind unfailed and must return before the modulo, which would divide by zero.
  // With armed = 3, periodic mode fails events 3, 6, 9; otherwise only event 3.
  if (armed <= 0) return false;
  return g_periodic.load(std::memory_order_relaxed) ? nth % armed == 0 : nth == armed;
}
}  // namespace

bool allocation_should_fail() noexcept {
  if (!g_armed.load(std::memory_order_acquire)) return false;
  // fetch_add returns the old count, so + 1 numbers events from 1, and concurrent callers get
  // distinct numbers.
  const int64_t nth = g_n_allocations.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!fails(nth, g_fail_allocation.load(std::memory_order_relaxed))) return false;
  g_fired.store(true, std::memory_order_relaxed);
  return true;
}

void before_thread_start() {
  if (!g_armed.load(std::memory_order_acquire)) return;
  const int64_t nth = g_n_thread_starts.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!fails(nth, g_fail_thread_start.load(std::memory_order_relaxed))) return;
  g_fired.store(true, std::memory_order_relaxed);
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void arm(int64_t fail_allocation, int64_t fail_thread_start) {
  g_armed.store(false, std::memory_order_relaxed);
  g_periodic.store(false, std::memory_order_relaxed);
  g_fail_allocation.store(fail_allocation, std::memory_order_relaxed);
  g_fail_thread_start.store(fail_thread_start, std::memory_order_relaxed);
  g_n_allocations.store(0, std::memory_order_relaxed);
  g_n_thread_starts.store(0, std::memory_order_relaxed);
  g_fired.store(false, std::memory_order_relaxed);
  // Pairs with the hooks' acquire load: a hook that sees this true also sees the settings stored
  // above.
  g_armed.store(true, std::memory_order_release);
}

void arm_periodic(int64_t every_allocation, int64_t every_thread_start) {
  arm(0, 0);
  // arm() has just raised the flag; it is lowered again so the thresholds are not published before
  // periodic mode is set.
  g_armed.store(false, std::memory_order_relaxed);
  g_fail_allocation.store(every_allocation, std::memory_order_relaxed);
  g_fail_thread_start.store(every_thread_start, std::memory_order_relaxed);
  g_periodic.store(true, std::memory_order_relaxed);
  g_armed.store(true, std::memory_order_release);
}

// The counters are only read here; the next arming zeroes them.
Tally disarm() noexcept {
  g_armed.store(false, std::memory_order_release);
  Tally t;
  t.n_allocations = g_n_allocations.load(std::memory_order_relaxed);
  t.n_thread_starts = g_n_thread_starts.load(std::memory_order_relaxed);
  t.fired = g_fired.load(std::memory_order_relaxed);
  return t;
}

}  // namespace velmorand::fault_injection

#endif
