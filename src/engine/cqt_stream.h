// CqtStream: the constant-Q transform of a signal that arrives in blocks. Each block returns
// the frames it completes (in whole groups when the stream was opened with a frame_group); the
// flush at the end returns the rest. The frames of all the calls,
// side by side, equal compute_cqt of the whole signal bit for bit, whatever the block sizes:
// both run the same block pipeline (block_pipeline.h). Memory stays bounded by the longest
// filter and the block, however long the stream runs; sample and frame counts are 64-bit.
// A stream belongs to one thread at a time; distinct streams may run at once on any threads.
//
// A call's frames go straight to the caller's storage (a FrameSink for that call's frames) as
// the octaves finish them; only the frames that the octaves compute ahead of the slowest one,
// a few dozen at most (plus a group's), wait in the stream for the call that returns them.
#pragma once

#include <cstdint>

#include "common/aligned_buffer.h"
#include "engine/block_pipeline.h"
#include "engine/cqt.h"

namespace velmorand {

struct CqtStream {
  BlockPipeline pipeline;
  int64_t latency = 0;     // see cqt_stream_latency
  int64_t n_emitted = 0;   // frames returned so far
  // Frames computed ahead, from frame n_emitted up to the next frame of each bin's octave:
  // bin b of frame t at ahead_re[b * ahead_stride + t - ahead_base] (and ahead_im). Scaled
  // coefficients, as the sink receives them.
  AlignedBuffer ahead_re, ahead_im;
  int64_t ahead_stride = 0;
  int64_t ahead_base = 0;  // at most n_emitted
  std::vector<int32_t> bin_octave;  // the octave of each bin, from the top
  // During a call: where its frames go and the frame after its last one.
  FrameSink out;
  int64_t out_end = 0;
  // The last block cqt_stream_block_frames planned (its length, at input n_input) and its
  // reach, which the call that pushes that block then takes instead of planning it again.
  mutable int64_t planned_input = -1;
  mutable int64_t planned_n = -1;
  mutable PipelineReach planned_reach;
  bool flushed = false;
  bool failed = false;     // an allocation failed inside a call: the state is unknown
  bool interrupted = false;  // a call was cancelled part-way: some of its block went through
};

// A stream for params. With frame_group g > 1, frames are returned in whole groups, frames
// g m .. g m + g - 1 together once the last of them is complete (the rest at the flush): the
// octaves then transform full FFT batches however short the blocks, at up to g - 1 hops more
// latency. Throws std::invalid_argument naming frame_group outside 1 .. max_frame_group, what
// validate_cqt_request throws (as for an empty signal) and std::invalid_argument naming
// pad_mode for PadMode::wrap, whose first frames read the end of the signal; then what the
// kernel builds throw.
inline constexpr int64_t max_frame_group = 4096;  // a group's frames wait in the stream
CqtStream open_cqt_stream(const CqtParams& params, int64_t frame_group = 1);

// How many frames a block of n samples would complete (process_cqt_stream's k); changes
// nothing. Throws std::logic_error after cqt_stream_flush or a failed or interrupted call;
// std::invalid_argument for a negative n or a block that completes more than 2^31 - 1 frames,
// and RequestTooLarge for one whose frames cannot fit in memory.
int64_t cqt_stream_block_frames(const CqtStream& stream, int64_t n);
// How many frames flush_cqt_stream would return (at least 1 over the stream's life); throws
// std::logic_error after a flush or a failed call.
int64_t cqt_stream_flush_frames(const CqtStream& stream);

// Pushes n samples (n >= 0; samples may be null when n is 0) and writes the k =
// cqt_stream_block_frames(stream, n) frames they complete, frames n_emitted onward, to out:
// out.first_frame must be n_emitted (sink rows hold at least k frames; a write callback gets
// each bin's frames in order, from the calling thread). The samples must be finite: a NaN or an
// infinity throws std::invalid_argument saying so before anything changes, as do the refusals
// of cqt_stream_block_frames. Throws std::logic_error after a flush or a failed call, and
// std::bad_alloc (the stream is then failed). A long block checks the current call's
// cancellation (engine/cancellation.h) between steps of 2^15 samples and throws Cancelled; the
// stream is then interrupted: part of the block went through and the frames written so far
// were the call's, so every later call throws std::logic_error saying so.
void process_cqt_stream_into(CqtStream& stream, const float* samples, int64_t n, const FrameSink& out);
// Ends the signal and writes every frame not yet returned, cqt_stream_flush_frames of them,
// to out as process_cqt_stream_into does.
void flush_cqt_stream_into(CqtStream& stream, const FrameSink& out);

// The same calls returning their frames as a CqtResult, n_bins by k.
CqtResult process_cqt_stream(CqtStream& stream, const float* samples, int64_t n);
CqtResult flush_cqt_stream(CqtStream& stream);

// Input samples needed past frame t's centre (input sample t * hop) before the frame is
// returned: frame t is returned by the call that brings the input to more than t * hop +
// latency samples, exactly for the first frame of each group (every frame when frame_group is
// 1), sooner by (t mod frame_group) hops for the others. With PadMode::reflect, frame 0 may wait
// for a few samples more than the other frames (its left edge mirrors the stage's sample
// n_fft / 2); latency counts them.
int64_t cqt_stream_latency(const CqtStream& stream);

}  // namespace velmorand
