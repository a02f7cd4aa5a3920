// Per-thread state of the C++ runtime, made while memory is still there. A thread's first thrown
// exception makes the runtime allocate that thread's exception-handling state; where the runtime
// library was loaded after the process started (libstdc++ under a Python interpreter), that
// state is dynamic thread-local storage, and glibc ends the whole process when it cannot
// allocate it. The first exception of a thread is often a std::bad_alloc thrown because memory
// ran out, exactly when that allocation fails too. Threads that may throw call this first.
//
// Contract: after it returns, throwing and catching on this thread needs no thread-local
// allocation. Cheap after the first call on a thread (a thread-local lookup). Never throws; if
// the state cannot be allocated even now, glibc ends the process as it would have later.
#pragma once

namespace velmorand {

void prepare_thread_for_exceptions() noexcept;

}  // namespace velmorand
