// One pthread_atfork registration for all of the engine's locks, made on first use.
#include "common/fork_guard.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <system_error>

namespace velmorand::fork_guard {

namespace {

constexpr std::size_t max_entries = 16;

// Fixed arrays, filled once each at the caches' and the pool's creation, so that the fork
// handlers never allocate and never see a half-written entry (the count is published after the
// slot is written).
struct Registry {
  std::mutex registering;
  std::mutex* locks[max_entries] = {};
  std::atomic<std::size_t> n_locks{0};
  void (*resets[max_entries])() = {};
  std::atomic<std::size_t> n_resets{0};
};

Registry& registry() {
  static Registry* instance = new Registry();  // immortal: fork handlers may run at any time
  return *instance;
}

void before_fork() {
  Registry& r = registry();
  // The registering lock first: no registration can then be half done across the fork.
  r.registering.lock();
  const std::size_t n = r.n_locks.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) r.locks[i]->lock();
}

void after_fork_in_parent() {
  Registry& r = registry();
  const std::size_t n = r.n_locks.load(std::memory_order_acquire);
  for (std::size_t i = n; i-- > 0;) r.locks[i]->unlock();
  r.registering.unlock();
}

void after_fork_in_child() {
  Registry& r = registry();
  const std::size_t n = r.n_locks.load(std::memory_order_acquire);
  // The child's only thread is the one that took them before the fork.
  for (std::size_t i = n; i-- > 0;) r.locks[i]->unlock();
  r.registering.unlock();
  const std::size_t n_resets = r.n_resets.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n_resets; ++i) r.resets[i]();
}

void install_handlers() {
  static const int code = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  if (code != 0) throw std::system_error(code, std::generic_category(), "pthread_atfork");
}

}  // namespace

void hold_across_fork(std::mutex& lock) {
  Registry& r = registry();
  install_handlers();
  const std::lock_guard<std::mutex> guard(r.registering);
  const std::size_t n = r.n_locks.load(std::memory_order_relaxed);
  if (n == max_entries) throw std::length_error("fork_guard: too many locks");
  r.locks[n] = &lock;
  r.n_locks.store(n + 1, std::memory_order_release);
}

void on_fork_child(void (*reset)()) {
  Registry& r = registry();
  install_handlers();
  const std::lock_guard<std::mutex> guard(r.registering);
  const std::size_t n = r.n_resets.load(std::memory_order_relaxed);
  if (n == max_entries) throw std::length_error("fork_guard: too many reset functions");
  r.resets[n] = reset;
  r.n_resets.store(n + 1, std::memory_order_release);
}

}  // namespace velmorand::fork_guard
