// Keeping the engine's process-wide locks usable across fork(). A child made by fork() holds a
// copy of every lock as it was at that instant, but only the thread that forked: a lock held by
// any other thread would stay locked in the child forever. Locks registered here are taken just
// before fork() (so the state they guard is consistent in both processes) and released after it;
// registered reset functions run in the child only, to drop what the vanished threads owned.
//
// Contract: registered locks and functions must live until the process ends (they belong to
// immortal singletons). A held-across-fork lock must only ever be held for short, self-contained
// work that never waits on another lock, on the interpreter lock or on other threads: fork()
// waits for it. Registration is thread-safe, allocates nothing, and is meant for one-time
// initialisation; at most 16 of each kind; more throws std::length_error.
#pragma once

#include <mutex>

namespace velmorand::fork_guard {

// Taken (in registration order) before fork, released after it in the parent and in the child.
void hold_across_fork(std::mutex& lock);

// Called in the child after fork, in registration order, after the held locks are reset. Must
// not take any lock other threads could have held at the fork.
void on_fork_child(void (*reset)());

}  // namespace velmorand::fork_guard
