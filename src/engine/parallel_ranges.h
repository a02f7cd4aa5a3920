// Worker threads for the engine's long loops (the frames of an octave, the outputs of a
// decimation): how many to use, and running contiguous ranges of items on them, one thread per
// range, all joined before returning. No pool: threads live for one call.
#pragma once

#include <cstdint>
#include <functional>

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

// Most worker threads any one loop starts.
inline constexpr int32_t max_worker_threads = 24;

// The requested thread count: VELMORAND_THREADS read as atoi reads it (saturating at the
// range of int) when set, even to an empty text; else the hardware thread count (0 when
// unknown). Read anew on every call.
int32_t requested_thread_count();

// atoi's reading of text, saturating instead of overflowing.
int32_t parse_thread_count(const char* text);

// Runs body(first, last) for every non-empty range of plan over items 0 .. n_items - 1, each on
// a new thread of its own, started in range order; the calling thread runs no range and waits.
// Every started thread is joined before this returns or throws, so body's data need only
// outlive the call. Errors, reported after all joins: a refused thread start as
// std::system_error with the system's code and a what() beginning "thread constructor failed"
// (no thread is started after it, and it wins over failures of ranges already running); else
// the exception of the lowest failing range, as thrown there. Needs plan.n_threads >= 1 and
// plan.n_threads * plan.chunk >= n_items. body is called from several threads at once.
void run_ranges_on_threads(int64_t n_items, const RangePlan& plan,
                           const std::function<void(int64_t first, int64_t last)>& body);

}  // namespace velmorand
