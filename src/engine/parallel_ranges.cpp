// Worker threads, one contiguous range each, no pool. Workers are joined on every path, so no
// worker outlives the caller's data, and a failure anywhere reaches the caller as an exception
// instead of a result with parts missing.
#include "engine/parallel_ranges.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

#include "common/fault_injection.h"

namespace velmorand {

namespace {

constexpr const char* thread_count_variable = "VELMORAND_THREADS";
constexpr std::size_t worker_stack_bytes = std::size_t{256} << 10;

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

namespace {

// What one worker runs; lives in the caller's frame until every worker is joined.
struct WorkerTask {
  const std::function<void(int64_t, int64_t)>* body = nullptr;
  int64_t first = 0;
  int64_t last = 0;
  std::exception_ptr error;
};

void* run_worker(void* argument) {
  WorkerTask& task = *static_cast<WorkerTask*>(argument);
  try {
    (*task.body)(task.first, task.last);
  } catch (...) {
    task.error = std::current_exception();
  }
  return nullptr;
}

// Starts a thread on task, or throws what a refused std::thread start throws.
pthread_t start_worker(const pthread_attr_t& attributes, WorkerTask& task) {
  fault_injection::before_thread_start();
  pthread_t handle;
  const int code = pthread_create(&handle, &attributes, run_worker, &task);
  if (code != 0) throw std::system_error(code, std::generic_category());
  return handle;
}

// Owns the attributes of the worker threads.
class WorkerAttributes {
 public:
  WorkerAttributes() {
    if (const int code = pthread_attr_init(&attributes_); code != 0) {
      throw std::system_error(code, std::generic_category(), "thread constructor failed");
    }
    // Small stacks, far above the workers' deepest frames (some KiB of FFT and filter
    // scratch): the C library keeps up to 40 MiB of stacks for reuse, which the 8 MiB default
    // exceeds at five threads, so every later start would map a fresh stack and every end
    // unmap it, each a round of TLB shootdowns across the cores.
    pthread_attr_setstacksize(&attributes_, worker_stack_bytes);
  }
  ~WorkerAttributes() { pthread_attr_destroy(&attributes_); }
  WorkerAttributes(const WorkerAttributes&) = delete;
  WorkerAttributes& operator=(const WorkerAttributes&) = delete;
  const pthread_attr_t& get() const { return attributes_; }

 private:
  pthread_attr_t attributes_;
};

}  // namespace

void run_ranges_on_threads(int64_t n_items, const RangePlan& plan,
                           const std::function<void(int64_t first, int64_t last)>& body) {
  // Sized before any thread starts, so nothing below allocates while workers run.
  std::vector<WorkerTask> tasks(static_cast<std::size_t>(plan.n_threads));
  std::vector<pthread_t> workers;
  workers.reserve(static_cast<std::size_t>(plan.n_threads));
  const WorkerAttributes attributes;
  std::exception_ptr start_error;
  for (int32_t i = 0; i < plan.n_threads; ++i) {
    WorkerTask& task = tasks[static_cast<std::size_t>(i)];
    task.body = &body;
    task.first = int64_t{i} * plan.chunk;
    task.last = std::min<int64_t>(task.first + plan.chunk, n_items);
    if (task.first >= task.last) continue;
    try {
      workers.push_back(start_worker(attributes.get(), task));  // reserved: cannot throw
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
      // Building the refusal's std::system_error allocates its message: out of memory there,
      // std::bad_alloc comes out of the start instead, and must not skip the joins either.
      start_error = std::current_exception();
      break;
    }
  }
  // Every started worker is joined before anything is reported: they work on the caller's
  // data, which must outlive them.
  for (const pthread_t worker : workers) pthread_join(worker, nullptr);
  if (start_error) std::rethrow_exception(start_error);
  for (const WorkerTask& task : tasks) {
    if (task.error) std::rethrow_exception(task.error);
  }
}

}  // namespace velmorand
