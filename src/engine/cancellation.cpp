// The current call lives in two thread-locals: which control, and whether this thread owns it
// (only the owner polls: the poll function takes the interpreter lock of the caller's thread).
#include "engine/cancellation.h"

namespace velmorand {

namespace {

thread_local CallControl* current = nullptr;
thread_local bool owner = false;

}  // namespace

CallScope::CallScope(CallControl& control) noexcept : previous_(current), previous_owner_(owner) {
  current = &control;
  owner = true;
}

CallScope::~CallScope() {
  current = previous_;
  owner = previous_owner_;
}

CallControl* current_call() noexcept { return current; }

void cancel(CallControl& control) noexcept { control.cancelled.store(true, std::memory_order_relaxed); }

bool cancel_requested(bool force) {
  CallControl* control = current;
  if (control == nullptr) return false;
  if (control->cancelled.load(std::memory_order_relaxed)) return true;
  if (!owner || control->poll == nullptr) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now < control->next_poll) return false;
  control->next_poll = now + poll_interval;
  if (control->poll(control->poll_argument)) cancel(*control);
  return control->cancelled.load(std::memory_order_relaxed);
}

void checkpoint() {
  if (cancel_requested()) throw Cancelled();
}

namespace detail {
void set_worker_call(CallControl* control) noexcept {
  current = control;
  owner = false;
}
}  // namespace detail

}  // namespace velmorand
