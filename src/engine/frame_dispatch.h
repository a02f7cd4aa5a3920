// Spreading one octave's frames over worker threads.
#pragma once

#include <cstdint>

#include "engine/frame_transform.h"
#include "engine/parallel_ranges.h"

namespace velmorand {

// Runs transform_frames over frames 0 .. octave_frames - 1 of job, exactly once each: on the
// calling thread below 1024 frames, else as up to max_worker_threads ranges of at least 512
// frames each on the pool, as plan_dispatch gives them for requested_thread_count(). Each range is transformed in blocks with a
// cancellation checkpoint between them, so a cancelled call stops within a block (Cancelled).
// Every range has ended before it returns or throws. Then a failure to start a thread is
// rethrown as std::system_error with the system's code and a what() that begins with
// "thread constructor failed" (before any range runs); else the exception of the lowest
// failing range, as thrown there. No partial result is ever reported as success.
void dispatch_frames(const FrameTransformJob& job);

// The threads and chunk length dispatch_frames would use for n_frames frames when
// n_requested threads are asked for: n_threads = 1 means the calling thread does all frames.
struct DispatchPlan {
  int32_t n_threads = 1;
  int32_t chunk = 0;
};
DispatchPlan plan_dispatch(int32_t n_frames, int32_t n_requested);

}  // namespace velmorand
