// The pool: a queue of batches (one per fan-out, living in the submitter's frame), a mutex and
// two kinds of waiting. Workers spin a little after each task before they park on a condition
// variable; submitters spin a little before they sleep until their batch is done.
#include "engine/thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/fault_injection.h"
#include "common/fork_guard.h"
#include "engine/cancellation.h"

namespace velmorand {

namespace {

// About the time of a thread's wake-up from a condition variable, several times over: long
// enough that back-to-back fan-outs of one transform find their workers awake, short enough
// that idle workers give their cores back almost at once when other work needs them.
constexpr std::chrono::microseconds worker_spin{200};
constexpr std::chrono::microseconds submitter_spin{50};
// Small stacks, far above the workers' deepest frames (some KiB of FFT and filter scratch).
constexpr std::size_t worker_stack_bytes = std::size_t{256} << 10;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

struct Batch {
  const std::function<void(int32_t)>* task = nullptr;
  std::exception_ptr* errors = nullptr;
  CallControl* control = nullptr;
  int32_t n_tasks = 0;
  int32_t next = 0;  // first unclaimed task; under the pool's mutex
  // Tasks not yet ended. Only the worker that ends the last one touches the batch afterwards,
  // and only under the pool's mutex (to set finished), so the others need no lock to report.
  std::atomic<int32_t> remaining{0};
  bool finished = false;  // under the pool's mutex
  std::condition_variable done;
  Batch* later = nullptr;  // queue link
};

struct Pool {
  std::mutex mutex;
  std::condition_variable work;
  Batch* head = nullptr;
  Batch* tail = nullptr;
  std::atomic<int64_t> n_unclaimed{0};  // tasks queued and not yet claimed
  std::vector<pthread_t> threads;
  int32_t n_parked = 0;
  bool stopping = false;

  Pool() { threads.reserve(max_pool_threads); }
};

std::atomic<Pool*> current_pool{nullptr};
thread_local bool is_pool_worker = false;

void reset_in_child() {
  // The parent's workers do not exist here, and its batches belong to threads that do not
  // either: the child starts an empty pool (the old one is abandoned, not destroyed, as its
  // mutex may be held by a vanished thread).
  current_pool.store(new Pool(), std::memory_order_release);
}

Pool& pool() {
  static const bool created = [] {
    current_pool.store(new Pool(), std::memory_order_release);
    fork_guard::on_fork_child(reset_in_child);
    return true;
  }();
  (void)created;
  return *current_pool.load(std::memory_order_acquire);
}

// Takes the lock as a spinning worker would: when a fan-out arrives every spinning worker comes
// for the lock at once, and sleeping in the mutex (then being woken) would cost each of them
// more than the few microseconds the holders keep it.
void lock_spinning(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 4096; ++i) {
    if (lock.try_lock()) return;
    cpu_relax();
  }
  lock.lock();
}

// Takes the next task from the queue; needs the lock and a non-empty queue.
Batch* claim(Pool& p, int32_t& index) {
  Batch* b = p.head;
  index = b->next++;
  if (b->next == b->n_tasks) {
    p.head = b->later;
    if (p.head == nullptr) p.tail = nullptr;
  }
  p.n_unclaimed.fetch_sub(1, std::memory_order_relaxed);
  return b;
}

void run_task(Batch& b, int32_t index) {
  detail::set_worker_call(b.control);
  try {
    if (b.control != nullptr && b.control->cancelled.load(std::memory_order_relaxed)) throw Cancelled();
    (*b.task)(index);
  } catch (...) {
    b.errors[index] = std::current_exception();
  }
  detail::set_worker_call(nullptr);
}

void* worker_main(void* argument) {
  Pool& p = *static_cast<Pool*>(argument);
  is_pool_worker = true;
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    if (p.stopping) return nullptr;
    if (p.head == nullptr) {
      // Spin unlocked for a moment: the next fan-out of the same transform usually follows.
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + worker_spin;
      for (int i = 0; p.n_unclaimed.load(std::memory_order_relaxed) == 0; ++i) {
        cpu_relax();
        if ((i & 63) == 63) {
          if (std::chrono::steady_clock::now() >= until) break;
          sched_yield();  // a busy machine gets the core back at once
        }
      }
      lock_spinning(lock);
      if (p.head == nullptr && !p.stopping) {
        ++p.n_parked;
        p.work.wait(lock, [&p] { return p.head != nullptr || p.stopping; });
        --p.n_parked;
      }
      continue;
    }
    int32_t index = 0;
    Batch* b = claim(p, index);
    lock.unlock();
    run_task(*b, index);
    const bool last = b->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1;
    lock_spinning(lock);
    if (last) {
      // The submitter frees the batch once it sees finished under the lock, so the batch is
      // not touched after the lock is released.
      b->finished = true;
      b->done.notify_one();
    }
  }
}

// Owns the attributes of the worker threads.
class WorkerAttributes {
 public:
  WorkerAttributes() {
    if (const int code = pthread_attr_init(&attributes_); code != 0) {
      throw std::system_error(code, std::generic_category(), "thread constructor failed");
    }
    pthread_attr_setstacksize(&attributes_, worker_stack_bytes);
  }
  ~WorkerAttributes() { pthread_attr_destroy(&attributes_); }
  WorkerAttributes(const WorkerAttributes&) = delete;
  WorkerAttributes& operator=(const WorkerAttributes&) = delete;
  const pthread_attr_t& get() const { return attributes_; }

 private:
  pthread_attr_t attributes_;
};

// Starts threads until the pool holds n; needs the lock. Throws the documented refusal.
void grow(Pool& p, int32_t n) {
  if (static_cast<int32_t>(p.threads.size()) >= n) return;
  const WorkerAttributes attributes;
  while (static_cast<int32_t>(p.threads.size()) < n) {
    int code = 0;
    try {
      fault_injection::before_thread_start();
      pthread_t handle;
      code = pthread_create(&handle, &attributes.get(), worker_main, &p);
      if (code == 0) {
        p.threads.push_back(handle);  // reserved: cannot throw
        continue;
      }
    } catch (const std::system_error& e) {
      code = e.code().value();
    }
    throw std::system_error(code, std::generic_category(), "thread constructor failed");
  }
}

}  // namespace

bool on_pool_worker() noexcept { return is_pool_worker; }

int32_t pool_thread_count() {
  Pool& p = pool();
  const std::lock_guard<std::mutex> lock(p.mutex);
  return static_cast<int32_t>(p.threads.size());
}

void stop_thread_pool() {
  Pool& p = pool();
  std::vector<pthread_t> threads;
  {
    const std::lock_guard<std::mutex> lock(p.mutex);
    p.stopping = true;
    threads.swap(p.threads);
    p.threads.reserve(max_pool_threads);
  }
  p.work.notify_all();
  for (const pthread_t t : threads) pthread_join(t, nullptr);
  const std::lock_guard<std::mutex> lock(p.mutex);
  p.stopping = false;
}

void run_pool_tasks(int32_t n_tasks, int32_t n_workers, const std::function<void(int32_t)>& task,
                    std::exception_ptr* errors) {
  Pool& p = pool();
  Batch b;
  b.task = &task;
  b.errors = errors;
  b.control = current_call();
  b.n_tasks = n_tasks;
  b.remaining.store(n_tasks, std::memory_order_relaxed);
  {
    const std::lock_guard<std::mutex> lock(p.mutex);
    grow(p, std::min(std::max(n_workers, 1), max_pool_threads));
    if (p.tail != nullptr) {
      p.tail->later = &b;
    } else {
      p.head = &b;
    }
    p.tail = &b;
    p.n_unclaimed.fetch_add(n_tasks, std::memory_order_relaxed);
    if (p.n_parked > 0) {
      if (n_tasks >= p.n_parked) {
        p.work.notify_all();
      } else {
        for (int32_t i = 0; i < n_tasks; ++i) p.work.notify_one();
      }
    }
  }
  // Short fan-outs end within the spin; the lock is still taken after it, so that the last
  // worker has left the batch before it goes out of scope.
  const auto until = std::chrono::steady_clock::now() + submitter_spin;
  for (int i = 0; b.remaining.load(std::memory_order_acquire) > 0; ++i) {
    cpu_relax();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
  }
  std::unique_lock<std::mutex> lock(p.mutex);
  std::exception_ptr poll_error;
  while (!b.finished) {
    b.done.wait_for(lock, poll_interval);
    if (b.finished) break;
    lock.unlock();
    // A poll that wants the call stopped flags it: the workers skip what they have not begun.
    // A poll that fails stops the call too, and its error is reported once every task has
    // ended (the tasks still use this frame).
    try {
      cancel_requested();
    } catch (...) {
      if (!poll_error) poll_error = std::current_exception();
      if (b.control != nullptr) cancel(*b.control);
    }
    lock.lock();
  }
  lock.unlock();
  if (poll_error) std::rethrow_exception(poll_error);
}

}  // namespace velmorand
