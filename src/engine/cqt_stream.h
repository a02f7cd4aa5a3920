// CqtStream: the constant-Q transform of a signal that arrives in blocks. Each block returns
// the frames it completes; the flush at the end returns the rest. The frames of all the calls,
// side by side, equal compute_cqt of the whole signal bit for bit, whatever the block sizes:
// both run the same block pipeline (block_pipeline.h). Memory stays bounded by the longest
// filter and the block, however long the stream runs; sample and frame counts are 64-bit.
// A stream belongs to one thread at a time; distinct streams may run at once on any threads.
#pragma once

#include <cstdint>

#include "engine/block_pipeline.h"
#include "engine/cqt.h"

namespace velmorand {

struct CqtStream {
  BlockPipeline pipeline;
  int64_t latency = 0;     // see cqt_stream_latency
  int64_t n_emitted = 0;   // frames returned so far
  // Frames n_emitted .. pipeline_written_frames - 1, all bins, bin b of frame t at
  // pending_re[b * pending_stride + t - n_emitted]: the octaves run ahead of each other.
  std::vector<float> pending_re, pending_im;
  int64_t pending_stride = 0;
  bool flushed = false;
  bool failed = false;     // an allocation failed inside a call: the state is unknown
};

// A stream for params. Throws what validate_cqt_request throws (as for an empty signal) and
// std::invalid_argument naming pad_mode for PadMode::wrap, whose first frames read the end of
// the signal; then what the kernel builds throw.
CqtStream open_cqt_stream(const CqtParams& params);

// Pushes n samples (n >= 0; samples may be null when n is 0) and returns the frames they
// complete, n_bins by k (k >= 0), frames n_emitted onward. Throws std::logic_error after
// cqt_stream_flush or a failed call; std::invalid_argument for a negative n or a block that
// completes more than 2^31 - 1 frames, and RequestTooLarge for one whose frames cannot fit in
// memory (both before anything changes); std::bad_alloc (the stream is then failed).
CqtResult process_cqt_stream(CqtStream& stream, const float* samples, int64_t n);

// Ends the signal and returns every frame not yet returned (at least one over the stream's
// life: an empty signal has one frame). Throws as process_cqt_stream.
CqtResult flush_cqt_stream(CqtStream& stream);

// Input samples needed past frame t's centre (input sample t * hop) before the frame is
// complete: frame t is returned by the call that brings the input to more than t * hop +
// latency samples. With PadMode::reflect, frame 0 may wait for a few samples more than the
// other frames (its left edge mirrors the stage's sample n_fft / 2); latency counts them.
int64_t cqt_stream_latency(const CqtStream& stream);

}  // namespace velmorand
