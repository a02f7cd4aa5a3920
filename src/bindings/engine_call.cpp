// The interpreter lock is released and taken back by hand (PyEval_SaveThread and
// PyEval_RestoreThread) instead of by a scoped guard: taking it back is where a daemon thread
// would be ended during exit, and that must never happen inside a destructor.
#include "bindings/engine_call.h"

#include <pthread.h>
#if defined(__GLIBC__)
#include <execinfo.h>
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fork_guard.h"
#include "common/thread_start.h"
#include "engine/cancellation.h"
#include "engine/parallel_ranges.h"

namespace velmorand::bindings {

namespace {

// Exit: set once the interpreter has begun shutting down (the first atexit hook of either
// module); from then on a thread other than the exiting one never takes the lock back.
std::atomic<bool> exiting{false};
std::atomic<int32_t> n_taking_lock{0};
std::atomic<pthread_t> exit_thread{};

// The process-wide limit behind set_thread_limit, and each thread's own override.
std::atomic<int32_t> process_thread_limit{0};
thread_local int32_t this_thread_override = 0;

// Calls in flight, with the Python thread that made each, for cancelling them at exit or on
// request (a batch whose caller was interrupted).
struct CallInFlight {
  CallControl* control;
  unsigned long thread;
};
// Immortal, like everything a thread still inside the engine at exit may touch; held only
// briefly, so it is held across fork() too (a child must be able to make calls).
std::mutex& calls_mutex = *new std::mutex();
std::vector<CallInFlight>* calls_in_flight = new std::vector<CallInFlight>();

void add_call(CallControl* control, unsigned long thread) {
  const std::lock_guard<std::mutex> lock(calls_mutex);
  calls_in_flight->push_back(CallInFlight{control, thread});
}

void remove_call(CallControl* control) {
  const std::lock_guard<std::mutex> lock(calls_mutex);
  for (auto it = calls_in_flight->begin(); it != calls_in_flight->end(); ++it) {
    if (it->control == control) {
      calls_in_flight->erase(it);
      return;
    }
  }
}

void cancel_all_calls() {
  const std::lock_guard<std::mutex> lock(calls_mutex);
  for (const CallInFlight& call : *calls_in_flight) cancel(*call.control);
}

void forget_calls_in_child() {
  // The calls in flight at the fork belong to threads the child does not have: were they kept,
  // the child's exit would wait for them.
  calls_in_flight->clear();
  n_taking_lock.store(0);
}

bool no_calls_in_flight() {
  const std::lock_guard<std::mutex> lock(calls_mutex);
  return calls_in_flight->empty();
}

bool is_exit_thread() {
  return exiting.load() && pthread_equal(exit_thread.load(), pthread_self()) != 0;
}

// Takes the lock back for state; false, without taking it, when this thread must not run
// Python again. The counter and the flag pair up (both sequentially consistent) so that the
// exit hook sees every thread that got past the flag before it was set.
bool take_lock_back(PyThreadState* state) {
  n_taking_lock.fetch_add(1);
  if ((exiting.load() || Py_IsFinalizing()) && !is_exit_thread()) {
    n_taking_lock.fetch_sub(1);
    return false;
  }
  PyEval_RestoreThread(state);
  n_taking_lock.fetch_sub(1);
  return true;
}

[[noreturn]] void wait_for_process_end() {
  // The process is exiting: its exit ends this thread too. Until then it holds nothing.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

struct PollState {
  PyThreadState* thread_state = nullptr;
  PyObject* pending = nullptr;  // the exception a signal handler raised, owned
};

bool poll_signals(void* argument) {
  PollState& poll = *static_cast<PollState*>(argument);
  if (poll.pending != nullptr) return true;
  if (!take_lock_back(poll.thread_state)) return true;  // exiting: stop the work
  if (PyErr_CheckSignals() != 0) poll.pending = PyErr_GetRaisedException();
  poll.thread_state = PyEval_SaveThread();
  return poll.pending != nullptr;
}

void on_interpreter_exit() {
  if (!exiting.load()) {
    exit_thread.store(pthread_self());
    exiting.store(true);
  }
  cancel_all_calls();
  // Let threads already on their way back into Python finish taking the lock, and cancelled
  // calls end, before the interpreter goes on to shut down; bounded, so that exit never hangs.
  Py_BEGIN_ALLOW_THREADS
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const bool idle = n_taking_lock.load() == 0 && no_calls_in_flight();
    if (idle || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS
}

// Registers the call for the exit hook; the removal cannot fail (no allocation).
class InFlight {
 public:
  explicit InFlight(CallControl& control) : control_(control) {
    add_call(&control_, PyThread_get_thread_ident());
    // A call begun once exit has started (on a daemon thread) stops at once, except on the
    // exiting thread itself, whose later exit hooks may still compute.
    if (exiting.load() && !is_exit_thread()) cancel(control_);
  }
  ~InFlight() { remove_call(&control_); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  CallControl& control_;
};

}  // namespace

void install_engine_calls() {
  // Once per process, by whichever module is imported first (a failed attempt is retried).
  static const bool installed = [] {
    // glibc loads its unwinder (libgcc_s) on first need, and a thread that exits through
    // pthread_exit while memory is short (CPython ends threads that way) aborts the process when
    // that load fails; one backtrace now, with memory to spare, loads it for good.
#if defined(__GLIBC__)
    void* frame = nullptr;
    (void)backtrace(&frame, 1);
#endif
    py::module_::import("atexit").attr("register")(py::cpp_function(on_interpreter_exit));
    fork_guard::hold_across_fork(calls_mutex);
    fork_guard::on_fork_child(forget_calls_in_child);
    return true;
  }();
  (void)installed;
}

int64_t cancel_calls_of_threads(const std::vector<unsigned long>& threads) {
  int64_t n = 0;
  const std::lock_guard<std::mutex> lock(calls_mutex);
  for (const CallInFlight& call : *calls_in_flight) {
    for (const unsigned long thread : threads) {
      if (call.thread == thread) {
        cancel(*call.control);
        ++n;
      }
    }
  }
  return n;
}

int32_t thread_limit() { return process_thread_limit.load(); }
void set_thread_limit(int32_t n) { process_thread_limit.store(n); }
int32_t thread_override() { return this_thread_override; }
void set_thread_override(int32_t n) { this_thread_override = n; }

int32_t call_thread_count() {
  if (const int32_t n = thread_override(); n > 0) return n;
  if (const int32_t n = thread_limit(); n > 0) return n;
  // Read here, with the lock held: Python's own writes to os.environ hold it too.
  return requested_thread_count();
}

void run_engine(const std::function<void()>& work) {
  prepare_thread_for_exceptions();
  CallControl control;
  control.n_threads = call_thread_count();
  PollState poll;
  control.poll = poll_signals;
  control.poll_argument = &poll;
  control.next_poll = std::chrono::steady_clock::now() + poll_interval;
  std::exception_ptr error;
  {
    const InFlight registered(control);
    const CallScope scope(control);
    poll.thread_state = PyEval_SaveThread();
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (!take_lock_back(poll.thread_state)) wait_for_process_end();
  if (poll.pending != nullptr) {
    PyErr_SetRaisedException(poll.pending);
    throw py::error_already_set();
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const Cancelled&) {
      // Stopped from another thread (cancel_calls_of_threads): the interrupt of the batch
      // this call belonged to, seen from here.
      PyErr_SetString(PyExc_KeyboardInterrupt, "the transform was cancelled");
      throw py::error_already_set();
    }
  }
}

}  // namespace velmorand::bindings
