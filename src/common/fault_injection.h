// Test-only failure injection: makes the Nth allocation, or the Nth thread start, after a test
// arms it fail, so tests can drive every error path of a transform and check what is left
// behind.
//
// Compiled in only when the build defines VELMORAND_FAULT_INJECTION (CMake option
// VELMORAND_FAULT_INJECTION=ON, used by the reliability test build). In every other build the
// hooks are a constant false and an empty inline function, so the engine's calls to them
// compile to nothing.
//
// The engine calls the hooks at the places it obtains storage or starts a thread: the aligned
// allocation of AlignedBuffer and each worker thread start of the frame dispatch. A test binary
// routes ordinary allocations through the same counter by replacing the global operator new.
// Counting and firing are thread-safe: worker threads allocate too.
#pragma once

#include <cstdint>

namespace velmorand::fault_injection {

#if defined(VELMORAND_FAULT_INJECTION) && VELMORAND_FAULT_INJECTION

inline constexpr bool enabled = true;

// Hook for every allocation. While armed, counts the call and returns true for the armed one
// (once); the caller then fails the allocation with std::bad_alloc. Never allocates.
bool allocation_should_fail() noexcept;

// Hook called immediately before a std::thread is constructed. While armed, counts the start
// and, for the armed one (once), throws what a refused thread start throws:
// std::system_error with std::errc::resource_unavailable_try_again.
void before_thread_start();

// What happened between arm() and disarm().
struct Tally {
  int64_t n_allocations = 0;   // allocation hook calls
  int64_t n_thread_starts = 0; // thread start hook calls
  bool fired = false;          // an armed failure was injected
};

// Resets the tally and starts counting. The fail_allocation-th allocation (counting from 1)
// and the fail_thread_start-th thread start fail; 0 fails none of that kind, which only counts.
// Call while no transform runs.
void arm(int64_t fail_allocation, int64_t fail_thread_start);

// Memory running short: like arm(), but every every_allocation-th allocation and every
// every_thread_start-th thread start fail, again and again, on whichever thread makes them
// (0: none of that kind). Call while no transform runs.
void arm_periodic(int64_t every_allocation, int64_t every_thread_start);

// Stops counting and failing and returns the tally since arm() or arm_periodic().
Tally disarm() noexcept;

#else

inline constexpr bool enabled = false;
constexpr bool allocation_should_fail() noexcept { return false; }
inline void before_thread_start() {}

#endif

}  // namespace velmorand::fault_injection
