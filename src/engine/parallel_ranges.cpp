// Fixed ranges on the process-wide pool. Every range has ended before the call returns or
// throws, so no worker outlives the caller's data, and a failure anywhere reaches the caller as
// an exception instead of a result with parts missing.
#include "engine/parallel_ranges.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "engine/cancellation.h"
#include "engine/thread_pool.h"

namespace velmorand {

namespace {

constexpr const char* thread_count_variable = "VELMORAND_THREADS";

}  // namespace

int32_t parse_thread_count(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (std::isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Accumulate toward the sign's side so that INT_MIN itself is reachable.
  int64_t value = 0;
  for (; std::isdigit(*p); ++p) {
    const int64_t digit = *p - '0';
    value = negative ? value * 10 - digit : value * 10 + digit;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
  }
  return static_cast<int32_t>(value);
}

int32_t requested_thread_count() {
  // Inside a call (on its calling thread or on a worker running its ranges) the count was read
  // once at the call's start; a worker never reads the environment, which another thread may
  // be writing.
  if (const CallControl* call = current_call()) return call->n_threads;
  if (on_pool_worker()) return 1;
  if (const char* text = std::getenv(thread_count_variable)) return parse_thread_count(text);
  // Read once: the library reads the system's list of processors on every call (about 2 us,
  // paid by every engine call, small ones included). 0 when unknown.
  static const unsigned hardware = std::thread::hardware_concurrency();
  return static_cast<int32_t>(std::min<unsigned>(hardware, INT_MAX));
}

RangePlan plan_ranges(int64_t n_items, int32_t n_requested, int64_t min_threaded_items,
                      int64_t min_items_per_thread, int32_t max_threads) {
  RangePlan plan;
  plan.chunk = n_items;
  if (n_items < min_threaded_items || n_requested < 2) return plan;
  const int64_t cap = std::min<int64_t>(max_threads, n_items / min_items_per_thread);
  const int32_t n_threads = static_cast<int32_t>(std::min<int64_t>(cap, n_requested));
  if (n_threads < 2) return plan;
  plan.n_threads = n_threads;
  plan.chunk = (n_items + n_threads - 1) / n_threads;
  return plan;
}

void run_ranges_on_threads(int64_t n_items, const RangePlan& plan,
                           const std::function<void(int64_t first, int64_t last)>& body) {
  const int64_t chunk = plan.chunk;
  if (n_items <= 0 || chunk <= 0) return;
  // Ranges past the end are empty: they get no thread.
  const int32_t n_ranges =
      static_cast<int32_t>(std::min<int64_t>(plan.n_threads, (n_items + chunk - 1) / chunk));
  run_claimed_ranges(std::min<int64_t>(n_items, int64_t{n_ranges} * chunk), chunk, n_ranges, body);
}

void run_claimed_ranges(int64_t n_items, int64_t chunk, int32_t n_runners,
                        const std::function<void(int64_t first, int64_t last)>& body) {
  if (n_items <= 0) return;
  const int32_t n_ranges = static_cast<int32_t>((n_items + chunk - 1) / chunk);
  const auto range = [&](int32_t i) {
    const int64_t first = int64_t{i} * chunk;
    body(first, std::min(first + chunk, n_items));
  };
  if (on_pool_worker()) {
    // Queueing behind oneself could wait forever: a fan-out found on a worker runs here, range
    // after range, which gives the same results since the ranges are the same.
    for (int32_t i = 0; i < n_ranges; ++i) range(i);
    return;
  }
  // Sized before any task runs, so nothing below allocates while workers run.
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(n_ranges));
  std::atomic<int32_t> next{0};
  const std::function<void(int32_t)> runner = [&](int32_t) {
    for (int32_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n_ranges;) {
      try {
        checkpoint();  // a cancelled call skips the ranges not yet begun
        range(i);
      } catch (...) {
        errors[static_cast<std::size_t>(i)] = std::current_exception();
      }
    }
  };
  const int32_t n_threads = std::min(n_runners, n_ranges);
  std::vector<std::exception_ptr> runner_errors(static_cast<std::size_t>(n_threads));
  // The calling thread runs ranges too: one worker fewer keeps n_threads threads at work.
  run_pool_tasks(n_threads, n_threads - 1, runner, runner_errors.data());
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  // A runner fails on its own only when it was skipped, for a cancelled call.
  for (const std::exception_ptr& error : runner_errors) {
    if (error) std::rethrow_exception(error);
  }
}

std::vector<SequenceRange> shrinking_ranges(int64_t n_sequences, int64_t n_items, int64_t min_items,
                                            int64_t parts) {
  const int64_t n_units = std::max<int64_t>(1, n_items / min_items);
  // Units of q items, the first `longer` of them q + 1: the longer units first keep the sizes
  // non-increasing, since a range never takes more units than the one before it.
  const int64_t q = n_items / n_units;
  const int64_t longer = n_items % n_units;
  const auto unit_start = [&](int64_t u) { return u * q + std::min(u, longer); };
  std::vector<SequenceRange> ranges;
  int64_t unclaimed = n_sequences * n_units;
  for (int64_t i = 0; i < n_sequences; ++i) {
    for (int64_t u = 0; u < n_units;) {
      const int64_t left = n_units - u;
      int64_t take = (unclaimed + parts - 1) / parts;
      // A sequence's end would cut off a stub shorter than the range before it, a lead-in
      // for little work: the rest is halved instead.
      if (left < 2 * take) take = left <= take ? left : (left + 1) / 2;
      ranges.push_back(SequenceRange{i, unit_start(u), unit_start(u + take)});
      u += take;
      unclaimed -= take;
    }
  }
  return ranges;
}

}  // namespace velmorand
