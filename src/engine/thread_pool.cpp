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
#include "common/thread_start.h"
#include "engine/cancellation.h"

namespace velmorand {

namespace {

// About the time of a thread's wake-up from a condition variable, several times over: long
// enough that back-to-back fan-outs of one transform find their workers awake, short enough
// that idle workers give their cores back almost at once when other work needs them.
constexpr std::chrono::microseconds worker_spin{200};
// The submitter waits only for tasks already running (it has taken every unclaimed one), at
// most one task long, so it spins about as long as a worker before it sleeps.
constexpr std::chrono::microseconds submitter_spin{200};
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
  Batch* head = nullptr;
  Batch* tail = nullptr;
  std::atomic<int64_t> n_unclaimed{0};  // tasks queued and not yet claimed
  std::vector<pthread_t> threads;
  // Parked workers wait on wake_epoch, outside the mutex: woken by a condition variable they
  // would all queue for the mutex on waking, each handing it to the next through a sleep and a
  // wake-up, which cost a fan-out of sixteen tasks a few hundred microseconds before the last
  // worker started. Submitters and stop_thread_pool bump it (after publishing their change)
  // and wake the parked.
  std::atomic<uint32_t> wake_epoch{0};
  std::atomic<int32_t> n_parked{0};
  // Set (under the mutex) by stop_thread_pool; read by parked workers without it.
  std::atomic<bool> stopping{false};

  Pool() { threads.reserve(max_pool_threads); }
};

std::atomic<Pool*> current_pool{nullptr};
thread_local bool is_pool_worker = false;
// Set on a submitter while it runs a task of its own batch: a fan-out found there runs inline,
// as on a worker.
thread_local bool in_own_task = false;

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

// Takes the next task of b, wherever b is in the queue; needs the lock and an unclaimed task.
int32_t claim_own(Pool& p, Batch& b) {
  const int32_t index = b.next++;
  if (b.next == b.n_tasks) {
    Batch* before = nullptr;
    for (Batch* at = p.head; at != &b; at = at->later) before = at;
    (before != nullptr ? before->later : p.head) = b.later;
    if (p.tail == &b) p.tail = before;
  }
  p.n_unclaimed.fetch_sub(1, std::memory_order_relaxed);
  return index;
}

// A task of the submitter's own batch, on the submitter, under its own call; its error is
// stored as a worker's would be.
void run_own_task(Batch& b, int32_t index) {
  in_own_task = true;
  try {
    checkpoint();
    (*b.task)(index);
  } catch (...) {
    b.errors[index] = std::current_exception();
  }
  in_own_task = false;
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

// Wakes up to n parked workers (all of them for n < 0); they find the queue under the mutex.
// Call after publishing the change they should see.
void wake_parked(Pool& p, int32_t n) {
  p.wake_epoch.fetch_add(1, std::memory_order_seq_cst);
  const int32_t parked = p.n_parked.load(std::memory_order_seq_cst);
  if (parked == 0) return;
  if (n < 0 || n >= parked) {
    p.wake_epoch.notify_all();
  } else {
    for (int32_t i = 0; i < n; ++i) p.wake_epoch.notify_one();
  }
}

// Spins until done() or for about limit, yielding now and then so that a busy machine gets
// the core back at once.
template <class Done>
void spin_until(const Done& done, std::chrono::microseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int i = 0; !done(); ++i) {
    cpu_relax();
    if ((i & 63) == 63) {
      if (std::chrono::steady_clock::now() >= until) return;
      sched_yield();
    }
  }
}

// Waits until a task is queued or the pool stops: a short spin, then parked on wake_epoch.
void wait_for_work(Pool& p) {
  // Spin for a moment: the next fan-out of the same transform usually follows.
  spin_until([&p] { return p.n_unclaimed.load(std::memory_order_relaxed) > 0; }, worker_spin);
  p.n_parked.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    // The epoch is read before the queue is looked at: a task queued after the look bumps the
    // epoch past this value, so the wait below returns at once.
    const uint32_t seen = p.wake_epoch.load(std::memory_order_seq_cst);
    if (p.n_unclaimed.load(std::memory_order_seq_cst) > 0 ||
        p.stopping.load(std::memory_order_seq_cst)) {
      break;
    }
    p.wake_epoch.wait(seen, std::memory_order_seq_cst);
  }
  p.n_parked.fetch_sub(1, std::memory_order_seq_cst);
}

void* worker_main(void* argument) {
  Pool& p = *static_cast<Pool*>(argument);
  prepare_thread_for_exceptions();  // now, not when a task's allocation fails
  is_pool_worker = true;
  std::unique_lock<std::mutex> lock(p.mutex, std::defer_lock);
  for (;;) {
    lock_spinning(lock);
    if (p.stopping.load(std::memory_order_relaxed)) return nullptr;
    if (p.head == nullptr) {
      lock.unlock();
      wait_for_work(p);
      continue;
    }
    int32_t index = 0;
    Batch* b = claim(p, index);
    lock.unlock();
    run_task(*b, index);
    const bool last = b->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1;
    if (last) {
      // The submitter frees the batch once it sees finished under the lock, so the batch is
      // not touched after the lock is released.
      lock_spinning(lock);
      b->finished = true;
      b->done.notify_one();
      lock.unlock();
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

bool on_pool_worker() noexcept { return is_pool_worker || in_own_task; }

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
    p.stopping.store(true, std::memory_order_seq_cst);
    threads.swap(p.threads);
    p.threads.reserve(max_pool_threads);
  }
  wake_parked(p, -1);
  for (const pthread_t t : threads) pthread_join(t, nullptr);
  const std::lock_guard<std::mutex> lock(p.mutex);
  p.stopping.store(false, std::memory_order_seq_cst);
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
  int32_t own = 0;
  {
    std::unique_lock<std::mutex> lock(p.mutex, std::defer_lock);
    lock_spinning(lock);
    grow(p, std::min(std::max(n_workers, 1), max_pool_threads));
    if (p.tail != nullptr) {
      p.tail->later = &b;
    } else {
      p.head = &b;
    }
    p.tail = &b;
    p.n_unclaimed.fetch_add(n_tasks, std::memory_order_seq_cst);
    // The submitter is awake already, where a parked worker takes tens of microseconds to
    // wake: it takes the first task before anyone is woken, and then more while any are
    // unclaimed, checking its call's cancellation between them (and, through the tasks' own
    // checkpoints, within them).
    own = claim_own(p, b);
  }
  if (n_tasks > 1) wake_parked(p, n_tasks - 1);
  for (;;) {
    run_own_task(b, own);
    std::unique_lock<std::mutex> lock(p.mutex, std::defer_lock);
    if (b.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      lock_spinning(lock);
      b.finished = true;
      break;
    }
    lock_spinning(lock);
    if (b.next >= b.n_tasks) break;
    own = claim_own(p, b);
  }
  // Short fan-outs end within the spin; the lock is still taken after it, so that the last
  // worker has left the batch before it goes out of scope.
  spin_until([&b] { return b.remaining.load(std::memory_order_acquire) == 0; }, submitter_spin);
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
