// Parallel frame dispatch: one contiguous range of frames per worker thread, no pool. Workers
// are joined on every path, so no worker outlives the octave's data, and a failure anywhere
// reaches the caller as an exception instead of a result with frames missing.
#include "engine/frame_dispatch.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fault_injection.h"

namespace velmorand {

namespace {

// Octaves shorter than this run on the calling thread: starting threads would cost more.
constexpr int32_t min_threaded_frames = 1024;
constexpr int32_t min_frames_per_worker = 512;
constexpr int32_t max_workers = 24;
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
  if (const char* text = std::getenv(thread_count_variable)) return parse_thread_count(text);
  const unsigned hardware = std::thread::hardware_concurrency();  // 0 when unknown
  return static_cast<int32_t>(std::min<unsigned>(hardware, INT_MAX));
}

DispatchPlan plan_dispatch(int32_t n_frames, int32_t n_requested) {
  DispatchPlan plan;
  plan.chunk = n_frames;
  if (n_frames < min_threaded_frames || n_requested < 1) return plan;
  const int32_t cap = n_frames > max_workers * min_frames_per_worker - 1 ? max_workers
                                                                         : n_frames / min_frames_per_worker;
  const int32_t n_threads = std::min(cap, n_requested);
  if (n_threads < 2) return plan;
  plan.n_threads = n_threads;
  plan.chunk = static_cast<int32_t>((int64_t{n_frames} + n_threads - 1) / n_threads);
  return plan;
}

void dispatch_frames(const FrameTransformJob& job) {
  const int32_t n_frames = job.octave_frames;
  if (n_frames < min_threaded_frames) {
    transform_frames(job, 0, n_frames);
    return;
  }
  const DispatchPlan plan = plan_dispatch(n_frames, requested_thread_count());
  if (plan.n_threads < 2) {
    transform_frames(job, 0, n_frames);
    return;
  }

  // Sized before any thread starts, so nothing below allocates while workers run except the
  // thread starts themselves.
  std::vector<std::exception_ptr> worker_errors(static_cast<std::size_t>(plan.n_threads));
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(plan.n_threads));
  std::exception_ptr start_error;
  for (int32_t i = 0; i < plan.n_threads; ++i) {
    const int64_t first = int64_t{i} * plan.chunk;
    const int64_t last = std::min<int64_t>(first + plan.chunk, n_frames);
    if (first >= last) continue;
    try {
      fault_injection::before_thread_start();
      workers.emplace_back([job, first = static_cast<int32_t>(first), last = static_cast<int32_t>(last),
                            &error = worker_errors[static_cast<std::size_t>(i)]] {
        try {
          transform_frames(job, first, last);
        } catch (...) {
          error = std::current_exception();
        }
      });
    } catch (const std::system_error& e) {
      // Making the message allocates; should that fail too, report the out-of-memory error
      // instead of letting it escape past the joins below (running workers would terminate).
      try {
        start_error = std::make_exception_ptr(std::system_error(e.code(), "thread constructor failed"));
      } catch (...) {
        start_error = std::current_exception();
      }
      break;
    } catch (...) {
      start_error = std::current_exception();  // out of memory for the thread's state
      break;
    }
  }
  // Every started worker is joined before anything is reported: they write into the caller's
  // planes and read its signal, which must outlive them.
  for (std::thread& worker : workers) worker.join();
  if (start_error) std::rethrow_exception(start_error);
  for (const std::exception_ptr& error : worker_errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace velmorand
