// The engine's one process-wide pool of worker threads. Every fan-out of the engine (frames,
// decimations, kernel rows) hands its fixed ranges to it instead of starting threads of its own:
// threads are started on first need and then kept, spinning briefly after each task before they
// park, so that the many short fan-outs of one transform pay neither a thread start nor, most of
// the time, a wake-up. Parked workers are woken as a tree (each woken worker wakes a few more),
// so a fan-out after a pause costs its submitter a few wake-ups rather than one per worker, and
// the wake-ups of a wide batch run on several processors at once.
//
// Contract: run_pool_tasks runs task(i) exactly once for every i in [0, n_tasks) and returns
// once all have ended. The calling thread, awake already, takes tasks too while any are
// unclaimed (so n_workers + 1 threads work on a batch); then, while it waits, it polls its
// call's cancellation (cancellation.h) about every poll_interval. Which worker
// runs which task is unspecified, so tasks must not depend on it. Tasks of the same call see that
// call as current_call(). Thread-safe: any number of threads may submit at once; tasks of
// different submitters interleave in submission order.
//
// The pool lives for the whole process and is never destroyed (threads still inside the engine
// at exit must not find it gone). After fork() the child starts with an empty pool of its own.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

namespace velmorand {

// Most threads the pool ever holds.
inline constexpr int32_t max_pool_threads = 24;

// Makes sure the pool holds at least min(n_workers, max_pool_threads) threads, starting the
// missing ones; then runs the tasks as described above. Errors: a thread that cannot be started
// throws std::system_error with the system's code and a what() beginning "thread constructor
// failed", before any task runs (threads already started stay in the pool); a task's exception is
// stored in errors[i] (errors must hold n_tasks entries) and never escapes. When the current call
// is cancelled, tasks not yet begun are skipped with a Cancelled stored as their error. Needs
// n_tasks >= 1. Must not be called from a pool worker (see on_pool_worker).
void run_pool_tasks(int32_t n_tasks, int32_t n_workers, const std::function<void(int32_t)>& task,
                    std::exception_ptr* errors);

// Wakes the parked workers among the first n_workers (all there are for more), as a fan-out
// would, without giving them work: a caller about to fan out wakes them before its own
// preparation (the request's checks and plan, on caches another job has just filled), so that
// their wake-up overlaps it instead of delaying every worker's first task. They then spin for
// about awake_spin, taking any tasks that come, before they park again. Starts no thread and
// queues nothing; a no-op when n_workers < 1 or none is parked. Thread-safe, never throws.
void wake_pool_workers(int32_t n_workers) noexcept;

// True inside a pool task: on the pool's own threads, and on a submitter while it runs a task
// of its own batch. Fan-outs found there run inline instead of queueing behind themselves.
bool on_pool_worker() noexcept;

// Threads the pool holds now.
int32_t pool_thread_count();

// Ends and joins every pool thread; the next fan-out starts them again. For tests that count
// thread starts. Needs no fan-out in progress anywhere in the process.
void stop_thread_pool();

}  // namespace velmorand
