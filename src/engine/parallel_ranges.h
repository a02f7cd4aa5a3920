// Worker threads for the engine's long loops (the frames of an octave, the outputs of a
// decimation, the rows of a kernel): how many to use, and running contiguous ranges of items on
// the process-wide pool (thread_pool.h), all ended before returning.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/thread_pool.h"

namespace velmorand {

// How a loop over n_items is spread: n_threads = 1 means the calling thread does it all;
// otherwise range i is items [i * chunk, min((i + 1) * chunk, n_items)).
struct RangePlan {
  int32_t n_threads = 1;
  int64_t chunk = 0;
};

// The engine's one rule for threads: the calling thread alone below min_threaded_items items
// or when fewer than two threads are requested; else min(n_requested, max_threads,
// n_items / min_items_per_thread) threads, each with chunk = ceil(n_items / n_threads) items
// but the last. Needs min_items_per_thread >= 1 and max_threads >= 1.
RangePlan plan_ranges(int64_t n_items, int32_t n_requested, int64_t min_threaded_items,
                      int64_t min_items_per_thread, int32_t max_threads);

// Most threads any one loop uses: as many as the pool ever holds.
inline constexpr int32_t max_worker_threads = max_pool_threads;

// The requested thread count. Inside a call that has a CallControl (cancellation.h), on its
// calling thread or on a worker running its ranges: the count the control holds, read once at
// the call's start. On a pool worker outside such a call: 1 (workers never read the
// environment). Otherwise VELMORAND_THREADS read as atoi reads it (saturating at the range of
// int) when set, even to an empty text; else the hardware thread count (0 when unknown), read
// anew on every call.
int32_t requested_thread_count();

// atoi's reading of text, saturating instead of overflowing.
int32_t parse_thread_count(const char* text);

// Runs body(first, last) once for every non-empty range of plan over items 0 .. n_items - 1:
// run_claimed_ranges with one thread per non-empty range, the calling thread and one pool
// worker fewer than there are ranges (the pool grows to that many), the caller then waiting for
// the others while it polls its call's cancellation. Called on a pool worker, it runs the
// ranges itself, in order. Every range has ended before this returns or throws, so body's data
// need only outlive the call. Errors, reported after every range has ended: a refused thread
// start (the pool growing to that size) as std::system_error with the system's code and a
// what() beginning "thread constructor failed", before any range runs; else the exception of
// the lowest failing range, as thrown there (Cancelled for ranges skipped because the call was
// cancelled). Needs plan.n_threads >= 1 and plan.n_threads * plan.chunk >= n_items. body is
// called from several threads at once.
void run_ranges_on_threads(int64_t n_items, const RangePlan& plan,
                           const std::function<void(int64_t first, int64_t last)>& body);

// The engine's one parallel loop, which run_ranges_on_threads is the case of one range per
// thread of: body(first, last) for ranges i = 0 .. ceil(n_items / chunk) - 1 of items
// [i * chunk, min((i + 1) * chunk, n_items)), run by n_runners threads (the calling thread and
// n_runners - 1 pool workers), each claiming the next unclaimed range as it comes free, so a
// thread that loses its core delays the call by one range, not by a share. No more than
// n_runners threads are ever at work, whatever the pool holds. Each range begins at a
// cancellation checkpoint. Called on a pool worker, it runs the ranges itself, in order. The
// ranges never depend on timing; errors are reported as by run_ranges_on_threads. Needs
// chunk >= 1 and n_runners >= 1.
void run_claimed_ranges(int64_t n_items, int64_t chunk, int32_t n_runners,
                        const std::function<void(int64_t first, int64_t last)>& body);

// A range of items of one of several sequences of the same length: items [first, last) of
// sequence `sequence`.
struct SequenceRange {
  int64_t sequence = 0;
  int64_t first = 0;
  int64_t last = 0;
};

// Ranges over n_sequences sequences of n_items items each, for threads that claim them in the
// order given, that shrink toward the end: the first ones are long, so that few ranges (each
// paying a lead-in of its own) carry most of the items, and the last ones short, so that a
// thread that starts late, runs slower or loses its core holds up the others by a short range
// at most rather than by a share. Every sequence is cut into n_units = max(1, n_items /
// min_items) units, the first n_items % n_units of them one item longer; each range, in
// sequence order, then takes t = ceil(u / parts) of the u units still unclaimed in all
// sequences, but all that its sequence has left when that is at most t, and half of it
// (rounded up) when that is less than 2t. So the ranges tile every sequence in order, each is
// at least min(min_items, n_items) items long, within a sequence their sizes never grow, the
// last min(n_sequences * n_units, parts - 1) ranges are one unit each, and one sequence gives
// between min(n_units, parts) and n_units ranges, the first holding ceil(n_units / parts)
// units. Needs n_sequences >= 1, n_items >= 1, min_items >= 1 and parts >= 1.
std::vector<SequenceRange> shrinking_ranges(int64_t n_sequences, int64_t n_items, int64_t min_items,
                                            int64_t parts);

}  // namespace velmorand
