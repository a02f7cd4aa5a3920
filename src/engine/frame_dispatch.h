// Spreading one octave's frames over worker threads.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/frame_transform.h"
#include "engine/parallel_ranges.h"

namespace velmorand {

// Runs transform_frames over frames 0 .. octave_frames - 1 of job, exactly once each: on the
// calling thread below 1024 frames, else as up to 24 ranges of at least 512 frames each on the
// pool, their number from requested_thread_count(). Each range is transformed in blocks with a
// cancellation checkpoint between them, so a cancelled call stops within a block (Cancelled).
// Every range has ended before it returns or throws. Then a failure to start a thread is
// rethrown as std::system_error with the system's code and a what() that begins with
// "thread constructor failed" (before any range runs); else the exception of the lowest
// failing range, as thrown there. No partial result is ever reported as success.
void dispatch_frames(const FrameTransformJob& job);

// dispatch_frames, and when the frames go to workers, each worker goes on to run after(first,
// last) with its own frame range once those frames are done: work that reads the octave's
// signal where its frames just did, without threads of its own (the pipeline's next
// decimation). Returns true then, with every after call ended; false when the frames ran on the
// calling thread and after was never called. A range whose frames fail skips after; errors are
// reported as by dispatch_frames. after (when not empty) runs on several threads at once.
bool dispatch_frames_then(const FrameTransformJob& job,
                          const std::function<void(int32_t first, int32_t last)>& after);

// The threads and chunk length dispatch_frames would use for n_frames frames when
// n_requested threads are asked for: n_threads = 1 means the calling thread does all frames.
struct DispatchPlan {
  int32_t n_threads = 1;
  int32_t chunk = 0;
};
DispatchPlan plan_dispatch(int32_t n_frames, int32_t n_requested);

}  // namespace velmorand
