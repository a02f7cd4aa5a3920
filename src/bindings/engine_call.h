// Running engine work from an entry point of either extension module (_velmorand and
// velmorand._core): the call's thread count read once, on the calling thread with the
// interpreter lock held; the lock released while the engine works; signals polled on the calling
// thread about every 50 ms, so that Ctrl-C cancels the work and, once every worker of the call has
// stopped, raises KeyboardInterrupt; and no return into an interpreter that is shutting down
// (a daemon thread whose call ends during exit waits there until the process is gone, instead of
// being unwound by the interpreter through C++ frames, which aborts the process).
//
// Both modules reach this code, and so its state, through the one engine library
// (libvelmorand_engine): one thread setting, one registry of calls and one exit hook per process,
// so that set_num_threads and the threadpoolctl controller reach the bare module's calls too.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace velmorand::bindings {

namespace py = pybind11;

// Module initialisation (lock held): registers the exit hook and the fork handlers, once per
// process. Call from each module's init.
void install_engine_calls();

// The threads the next call from this thread uses: this thread's override (set_thread_override)
// when above 0; else the process limit (set_thread_limit) when above 0; else VELMORAND_THREADS
// read as the engine reads it, or the hardware's count. Needs the lock.
int32_t call_thread_count();

// The process limit, 0 for none. Needs the lock.
int32_t thread_limit();
void set_thread_limit(int32_t n);
// This thread's override, 0 for none. Needs the lock.
int32_t thread_override();
void set_thread_override(int32_t n);

// Cancels the calls in flight on the given Python threads (thread idents); they end raising
// KeyboardInterrupt. Returns how many were found. Any thread; needs the lock.
int64_t cancel_calls_of_threads(const std::vector<unsigned long>& threads);

// Runs work with the lock released, as described above, and rethrows what it throws. With a
// signal handler's exception pending (KeyboardInterrupt), work is cancelled and that exception
// is raised (py::error_already_set) after work has ended. Needs the lock; work must not touch
// Python objects.
void run_engine(const std::function<void()>& work);

// run_engine returning work's value.
template <class Work>
auto run_engine_for(Work&& work) -> decltype(work()) {
  decltype(work()) result;
  run_engine([&] { result = work(); });
  return result;
}

}  // namespace velmorand::bindings
