// Parallel frame dispatch: one contiguous range of frames per worker thread, no pool.
#include "engine/frame_dispatch.h"

#include <functional>

namespace velmorand {

namespace {

// Octaves shorter than this run on the calling thread: starting threads would cost more.
constexpr int32_t min_threaded_frames = 1024;
constexpr int32_t min_frames_per_worker = 512;

}  // namespace

DispatchPlan plan_dispatch(int32_t n_frames, int32_t n_requested) {
  const RangePlan plan = plan_ranges(n_frames, n_requested, min_threaded_frames,
                                     min_frames_per_worker, max_worker_threads);
  // A chunk never exceeds n_frames, so it fits.
  return DispatchPlan{plan.n_threads, static_cast<int32_t>(plan.chunk)};
}

bool dispatch_frames_then(const FrameTransformJob& job,
                          const std::function<void(int32_t first, int32_t last)>& after) {
  const int32_t n_frames = job.octave_frames;
  if (n_frames < min_threaded_frames) {
    transform_frames(job, 0, n_frames);
    return false;
  }
  const RangePlan plan = plan_ranges(n_frames, requested_thread_count(), min_threaded_frames,
                                     min_frames_per_worker, max_worker_threads);
  if (plan.n_threads < 2) {
    transform_frames(job, 0, n_frames);
    return false;
  }
  run_ranges_on_threads(n_frames, plan, [&job, &after](int64_t first, int64_t last) {
    // Each worker gets its own copy of the job: of the references, not of the data they name.
    const FrameTransformJob own = job;
    transform_frames(own, static_cast<int32_t>(first), static_cast<int32_t>(last));
    if (after) after(static_cast<int32_t>(first), static_cast<int32_t>(last));
  });
  return true;
}

void dispatch_frames(const FrameTransformJob& job) { dispatch_frames_then(job, nullptr); }

}  // namespace velmorand
