// Parallel frame dispatch: one contiguous range of frames per pool task, each range transformed
// in blocks with a cancellation checkpoint between them.
#include "engine/frame_dispatch.h"

#include <algorithm>

#include "engine/cancellation.h"

namespace velmorand {

namespace {

// Octaves shorter than this run on the calling thread: starting threads would cost more.
constexpr int32_t min_threaded_frames = 1024;
constexpr int32_t min_frames_per_worker = 512;

// Frames between two cancellation checkpoints: about 2^20 frame samples, a millisecond or two
// of work, in whole batches of eight frames (a frame's values do not depend on the block it is
// computed in, but whole batches keep the blocks' cost the same as one call's).
int32_t frames_per_block(int32_t n_fft) {
  const int32_t frames = (int32_t{1} << 20) / std::max(n_fft, 1);
  return std::max(8, frames / 8 * 8);
}

void transform_in_blocks(const FrameTransformJob& job, int32_t first, int32_t last) {
  const int32_t block = frames_per_block(job.n_fft);
  for (int32_t t = first; t < last;) {
    checkpoint();
    const int32_t end = last - t > block ? t + block : last;
    transform_frames(job, t, end);
    t = end;
  }
}

}  // namespace

DispatchPlan plan_dispatch(int32_t n_frames, int32_t n_requested) {
  const RangePlan plan = plan_ranges(n_frames, n_requested, min_threaded_frames,
                                     min_frames_per_worker, max_worker_threads);
  // A chunk never exceeds n_frames, so it fits.
  return DispatchPlan{plan.n_threads, static_cast<int32_t>(plan.chunk)};
}

void dispatch_frames(const FrameTransformJob& job) {
  const int32_t n_frames = job.octave_frames;
  // The variable is read only when threads could be used.
  const DispatchPlan plan =
      n_frames < min_threaded_frames ? DispatchPlan{1, n_frames} : plan_dispatch(n_frames, requested_thread_count());
  if (plan.n_threads < 2) {
    transform_in_blocks(job, 0, n_frames);
    return;
  }
  run_ranges_on_threads(n_frames, RangePlan{plan.n_threads, plan.chunk}, [&job](int64_t first, int64_t last) {
    // Each worker gets its own copy of the job: of the references, not of the data they name.
    const FrameTransformJob own = job;
    transform_in_blocks(own, static_cast<int32_t>(first), static_cast<int32_t>(last));
  });
}

}  // namespace velmorand
