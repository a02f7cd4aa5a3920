// Stopping a transform part-way, cooperatively, and the per-call settings that its worker
// threads share with the thread that started it.
//
// A caller (the Python bindings) describes one call with a CallControl: the number of threads the
// call may use, read once on the calling thread, and an optional poll function that the engine
// calls on the calling thread while it works (about every poll_interval) to learn whether the
// caller wants the call stopped. The engine checks the control between blocks of work
// (checkpoint()) and, once it is cancelled, stops by throwing Cancelled; every worker of the call
// has ended before Cancelled leaves the engine, and nothing half-built is kept (a kernel whose
// build is interrupted is not cached).
//
// Thread safety: a CallControl belongs to its calling thread; workers only read n_threads and
// the cancelled flag (atomic). cancel() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

namespace velmorand {

// Thrown by checkpoint() once the current call is cancelled.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "the transform was cancelled"; }
};

struct CallControl {
  // Threads the call may use, as requested_thread_count() reports it during the call.
  int32_t n_threads = 1;
  // Returns true when the call should stop. Called only on the calling thread, possibly while
  // the kernel cache's build lock is held, so it must not wait for anything a transform could
  // hold (the interpreter lock is fine: no thread holds it while it waits inside the engine).
  // May be null.
  bool (*poll)(void* argument) = nullptr;
  void* poll_argument = nullptr;

  std::atomic<bool> cancelled{false};
  // Calling thread only: when poll is next due.
  std::chrono::steady_clock::time_point next_poll{};
};

// How often the calling thread polls while the engine works.
inline constexpr std::chrono::milliseconds poll_interval{50};

// Installs control as the current call of this thread for the scope's life, and restores the
// previous one after. Not copyable; control must outlive the scope.
class CallScope {
 public:
  explicit CallScope(CallControl& control) noexcept;
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CallControl* previous_;
  bool previous_owner_;
};

// The control of the call running on this thread: the one installed by a CallScope here, or, on
// a pool worker, that of the call whose range it runs. Null outside any call.
CallControl* current_call() noexcept;

// Sets the flag of control: from then on its checkpoints throw Cancelled. Any thread.
void cancel(CallControl& control) noexcept;

// True when the current call is cancelled. On the calling thread, first runs the poll function
// when it is due (force: whatever the time), and cancels the call when it says so.
bool cancel_requested(bool force = false);

// Throws Cancelled when cancel_requested(). Cheap (one clock read on the calling thread, one
// atomic load on workers); call it between blocks of a few hundred microseconds of work.
void checkpoint();

namespace detail {
// Used by the pool: makes control the current call of this worker thread (not its owner).
void set_worker_call(CallControl* control) noexcept;
}  // namespace detail

}  // namespace velmorand
