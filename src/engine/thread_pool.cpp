// The pool: a queue of batches (one per fan-out, living in the submitter's frame), a mutex and
// two kinds of waiting. Workers spin a little after each task before they park, each on a word of
// its own; submitters spin a little before they sleep until their batch is done. Parked workers
// are woken as a tree (see wake_seat).
#include "engine/thread_pool.h"

#include <pthread.h>
#include <sched.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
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
// Workers woken by wake_pool_workers spin this long for the fan-out that follows: a Python
// call's checks and planning take tens of microseconds when the caches hold another job's data
// (about 130 us measured on a 15-core EPYC guest), longer than worker_spin leaves once the
// tree's last level is awake.
constexpr std::chrono::microseconds awake_spin{1000};
// The submitter waits only for tasks already running (it has taken every unclaimed one), at
// most one task long, so it spins about as long as a worker before it sleeps.
constexpr std::chrono::microseconds submitter_spin{200};
// Small stacks, far above the workers' deepest frames (some KiB of FFT and filter scratch).
constexpr std::size_t worker_stack_bytes = std::size_t{256} << 10;
// Children of each node of the wake-up tree. Waking a parked thread costs the waker about 10 us
// in the kernel on a virtual machine (an interrupt to a halted processor), so one thread waking
// fourteen takes 130 us before its own work and the last one runs about 130 us after the first;
// as a tree of four children per node the submitter pays 37 us and the fourteenth thread runs
// after about 100 us (measured on a 15-core EPYC guest: two children 125 us, three 107 us).
constexpr int32_t wake_children = 4;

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

// Parking on a word: the futex itself on Linux (the library's atomic wait keeps a table of
// waiters in front of it, which made the tree's wake-ups three times slower), else the
// library's wait. Returns at once when the word no longer holds seen; may return spuriously.
void park_on(std::atomic<uint32_t>& word, uint32_t seen) {
#if defined(__linux__)
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
  word.wait(seen, std::memory_order_seq_cst);
#endif
}

void unpark(std::atomic<uint32_t>& word) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
  word.notify_one();
#endif
}

// A worker's place in the wake-up tree: worker i's children are workers (i + 1) k .. (i + 1) k +
// k - 1 (k = wake_children), and the submitter's are 0 .. k - 1. A line each, so that parking and
// waking one worker does not move the others' lines.
struct alignas(64) Seat {
  std::atomic<uint32_t> word{0};     // bumped to wake the worker; it parks on this
  std::atomic<bool> parked{false};   // set before the worker parks, cleared when it leaves
};

struct Pool;
struct WorkerStart {
  Pool* pool;
  int32_t index;
};

struct Pool {
  std::mutex mutex;
  Batch* head = nullptr;
  Batch* tail = nullptr;
  std::atomic<int64_t> n_unclaimed{0};  // tasks queued and not yet claimed
  std::vector<pthread_t> threads;
  // Parked workers wait on their seats' words, outside the mutex: woken by a condition variable
  // they would all queue for the mutex on waking, each handing it to the next through a sleep and
  // a wake-up, which cost a fan-out of sixteen tasks a few hundred microseconds before the last
  // worker started. Submitters and stop_thread_pool publish their change, then wake the tree.
  Seat seats[max_pool_threads];
  WorkerStart starts[max_pool_threads];
  std::atomic<int32_t> n_seats{0};      // workers started, = threads.size()
  std::atomic<int32_t> wake_width{0};   // the latest wake-up reaches workers 0 .. wake_width - 1
  std::atomic<int32_t> n_parked{0};     // workers parked or about to park
  // Until then (steady clock, in its ticks) a woken worker spins rather than parks: a fan-out
  // is on its way (wake_pool_workers).
  std::atomic<int64_t> awake_until{0};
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

// Wakes worker c and, through it, its subtree among workers 0 .. width - 1: a parked worker is
// woken and wakes its own children as soon as it runs (relay), so the wake-ups proceed on
// several processors at once; a worker that is awake (spinning or working) needs no wake-up, and
// its subtree is woken from here. A worker that parks or leaves its park while this runs is
// still covered: it sees its word moved and relays.
void wake_seat(Pool& p, int32_t c, int32_t width) {
  if (c >= width) return;
  Seat& seat = p.seats[c];
  seat.word.fetch_add(1, std::memory_order_seq_cst);
  if (seat.parked.load(std::memory_order_seq_cst)) {
    unpark(seat.word);
    return;
  }
  for (int32_t k = 0; k < wake_children; ++k) wake_seat(p, (c + 1) * wake_children + k, width);
}

// Worker i's share of a wake-up it was woken by: its children's subtrees.
void relay(Pool& p, int32_t i) {
  const int32_t width = p.wake_width.load(std::memory_order_seq_cst);
  for (int32_t k = 0; k < wake_children; ++k) wake_seat(p, (i + 1) * wake_children + k, width);
}

// Wakes parked workers among the first n (all of them for n < 0), as a tree. Call after
// publishing the change they should see.
void wake_parked(Pool& p, int32_t n) {
  const int32_t seats = p.n_seats.load(std::memory_order_seq_cst);
  const int32_t width = n < 0 ? seats : std::min(n, seats);
  // Read after the change was published; a worker counts itself before it looks for work, so
  // either it sees the change or it is counted here.
  if (width <= 0 || p.n_parked.load(std::memory_order_seq_cst) == 0) return;
  // Two submitters waking at once may cut each other's trees short (the later width wins): that
  // costs speed only, since a submitter runs its own tasks while any are unclaimed.
  p.wake_width.store(width, std::memory_order_seq_cst);
  for (int32_t k = 0; k < wake_children; ++k) wake_seat(p, k, width);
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

bool work_or_stop(const Pool& p) {
  return p.n_unclaimed.load(std::memory_order_seq_cst) > 0 || p.stopping.load(std::memory_order_seq_cst);
}

// Waits until a task is queued or the pool stops: a short spin, then parked on the seat's word;
// woken, worker i first relays the wake-up to its children.
void wait_for_work(Pool& p, int32_t i) {
  Seat& seat = p.seats[i];
  for (;;) {
    // Spin for a moment: the next fan-out of the same transform usually follows, or one that
    // was announced.
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::time_point announced{
        std::chrono::steady_clock::duration{p.awake_until.load(std::memory_order_relaxed)}};
    const auto spin = std::max<std::chrono::steady_clock::duration>(worker_spin, announced - now);
    spin_until([&p] { return work_or_stop(p); }, std::chrono::duration_cast<std::chrono::microseconds>(spin));
    // The word is read before the queue is looked at: a wake-up after the look moves it past
    // this value, so the wait below returns at once.
    const uint32_t seen = seat.word.load(std::memory_order_seq_cst);
    seat.parked.store(true, std::memory_order_seq_cst);
    p.n_parked.fetch_add(1, std::memory_order_seq_cst);
    const bool found = work_or_stop(p);
    while (!found && seat.word.load(std::memory_order_seq_cst) == seen) park_on(seat.word, seen);
    p.n_parked.fetch_sub(1, std::memory_order_seq_cst);
    seat.parked.store(false, std::memory_order_seq_cst);
    // A waker that saw this seat parked left its children to it.
    if (seat.word.load(std::memory_order_seq_cst) != seen) relay(p, i);
    if (found || work_or_stop(p)) return;
  }
}

void* worker_main(void* argument) {
  const WorkerStart& start = *static_cast<const WorkerStart*>(argument);
  Pool& p = *start.pool;
  const int32_t index = start.index;
  prepare_thread_for_exceptions();  // now, not when a task's allocation fails
  is_pool_worker = true;
  std::unique_lock<std::mutex> lock(p.mutex, std::defer_lock);
  for (;;) {
    lock_spinning(lock);
    if (p.stopping.load(std::memory_order_relaxed)) return nullptr;
    if (p.head == nullptr) {
      lock.unlock();
      wait_for_work(p, index);
      continue;
    }
    int32_t task = 0;
    Batch* b = claim(p, task);
    lock.unlock();
    run_task(*b, task);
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
      const int32_t index = static_cast<int32_t>(p.threads.size());
      p.starts[index] = WorkerStart{&p, index};
      code = pthread_create(&handle, &attributes.get(), worker_main, &p.starts[index]);
      if (code == 0) {
        p.threads.push_back(handle);  // reserved: cannot throw
        p.n_seats.store(index + 1, std::memory_order_seq_cst);
        continue;
      }
    } catch (const std::system_error& e) {
      code = e.code().value();
    }
    throw std::system_error(code, std::generic_category(), "thread constructor failed");
  }
}

}  // namespace

void wake_pool_workers(int32_t n_workers) noexcept {
  // No pool yet means no worker to wake (and nothing is allocated here).
  Pool* const pointer = current_pool.load(std::memory_order_acquire);
  if (n_workers < 1 || pointer == nullptr) return;
  Pool& p = *pointer;
  if (p.n_parked.load(std::memory_order_seq_cst) == 0) return;
  // Published before the wake-up, so that every worker it reaches sees it.
  const auto until = std::chrono::steady_clock::now() + awake_spin;
  p.awake_until.store(until.time_since_epoch().count(), std::memory_order_seq_cst);
  wake_parked(p, n_workers);
}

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
  p.n_seats.store(0, std::memory_order_seq_cst);
  p.wake_width.store(0, std::memory_order_seq_cst);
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
