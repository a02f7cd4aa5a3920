// BlockPipeline: the state of one transform as its input flows through in blocks: every stage
// (the input, then each halving) keeps only the samples that its octaves' next frames and the
// next stage's decimator still read, and every octave the index of its next frame. A block is
// decimated and framed octave by octave while it is still in cache. The whole-signal call, its
// threaded segments and CqtStream all run this one code path, so their results agree bit for
// bit whatever the blocks: every decimated sample and every frame is computed from the same
// input values by the same kernels, wherever its block starts.
//
// Retention: stage s keeps from the earliest of (its octaves' next frame start - 1) and (2 j -
// 32, j the next stage's next output), never less than the whole stage while pad_mode is wrap.
// A frame of octave o is computed once its stage holds the frame's last sample (or the stage has
// ended); with pad_mode reflect, frame 0 also needs its stage's sample n_fft / 2. An octave that
// runs ahead of the slowest one may leave its last few frames (fewer than 16) for later, so that
// its FFT batches are full; the frames every octave has finished are never held back, unless
// frame_group asks for whole groups of frames.
// One pipeline belongs to one thread at a time; distinct pipelines may run at once.
#pragma once

#include <cstdint>
#include <vector>

#include "common/aligned_buffer.h"
#include "engine/cqt.h"
#include "engine/frame_transform.h"
#include "engine/octave_plan.h"

namespace velmorand {

// Where computed frames go: bin b of frame t is re[b * stride + (t - first_frame) * step] (and
// im); step 2 with im = re + 1 fills interleaved complex storage. With write set, frames go
// instead to write(context, b, t, n, re, im) for frames t .. t + n - 1 of bin b, in order for
// each bin, from the calling thread of the pipeline (several pipelines of one call may write
// at once, to distinct frames).
struct FrameSink {
  float* re = nullptr;
  float* im = nullptr;
  int64_t stride = 0;
  int64_t first_frame = 0;
  int64_t step = 1;
  void (*write)(void* context, int32_t bin, int64_t frame, int64_t n, const float* re,
                const float* im) = nullptr;
  void* context = nullptr;
};

// Rows 0 .. n_rows - 1 of an octave's coefficients (row r at re + r * row_stride and im + r *
// row_stride, frames t_first .. t_first + n - 1) to sink as bins lo + r, each times
// bin_scales[lo + r] (output_bin_scales): the one place where coefficients leave for a sink.
// scaled is the room a write function's rows are scaled in.
void write_octave_rows(const FrameSink& sink, const float* bin_scales, int32_t lo, int32_t n_rows,
                       const float* re, const float* im, int64_t row_stride, int64_t t_first, int64_t n,
                       AlignedBuffer& scaled);

struct PipelineStage {
  AlignedBuffer owned;              // headroom floats, then samples [begin, end)
  const float* external = nullptr;  // instead (stage 0): the caller's whole signal, sample i at external[i]
  int64_t begin = 0;
  int64_t end = 0;
  bool ended = false;  // end is the stage's length

  const float* data() const;  // sample begin
};

// How far a stage's samples reach: end, and whether that is the stage's length.
struct StageReach {
  int64_t end = 0;
  bool ended = false;
};

struct BlockPipeline {
  CqtParams params;
  OctavePlan plan;                  // kernels attached
  std::vector<float> bin_scales;    // output_bin_scales at the plan's base rate
  std::vector<PipelineStage> stages;
  std::vector<int64_t> next_frame;  // per octave, from the top
  std::vector<fft::BinRange> octave_bins;  // per octave, frame_kernel_bins of its kernel
  int64_t frame_limit = INT64_MAX;  // frames from here on are not computed
  int64_t n_input = 0;              // input samples received (the stage 0 end)
  bool threads = false;             // an octave's frames may go to workers (only at the end)
  // Until the input ends, every octave stops at a multiple of this many frames: a stream that
  // returns frames in groups (so that its FFT batches are full however short its blocks).
  int64_t frame_group = 1;
  FrameSink sink;
  OctavePlanes planes;              // one octave's frames of one step
  FrameScratch scratch;             // the frame transform's, for every octave in turn
  AlignedBuffer scaled;             // one row of scaled frames, for a sink's write
  // One step's plan: where each stage gets to and each octave's next frame. pipeline_reach
  // leaves its plan here, keyed by what it planned for, and the next step reuses it while
  // nothing has run since (a stream plans each call before running it).
  mutable std::vector<StageReach> reach;
  mutable std::vector<int64_t> targets;
  mutable int64_t planned_end = -1;     // the input end, frame limit and end flag planned for
  mutable int64_t planned_limit = 0;
  mutable int64_t planned_fastest = 0;  // plan_reach's bound on the frames written
  mutable bool planned_ended = false;
  mutable bool planned = false;         // false once a step has run
};

// A pipeline for params (validated, kernels attached) that computes frames first_frame ..
// frame_limit - 1 of the result: every stage starts where those frames, through the
// decimators, first read it. The input must then be fed from sample pipeline_input_start.
// external: the caller's whole signal (stage 0 reads it in place, never copied), or null when
// the input arrives in blocks through pipeline_append.
BlockPipeline make_block_pipeline(const CqtParams& params, OctavePlan plan, int64_t first_frame,
                                  int64_t frame_limit, const float* external);
int64_t pipeline_input_start(const BlockPipeline& pipeline);

// Room for the next n samples of owned input (stage 0 from sample n_input): the caller writes
// them there and then calls pipeline_advance_to(p, n_input + n). Until then nothing has changed
// but the room; the pointer is valid until the pipeline is next called. Throws std::bad_alloc.
float* pipeline_input_room(BlockPipeline& pipeline, int64_t n);
// Appends n samples to stage 0 (owned input) and runs every stage and octave as far as the
// input allows, writing complete frames to the sink. Throws std::bad_alloc.
void pipeline_append(BlockPipeline& pipeline, const float* samples, int64_t n);
// The input now reaches sample end (exclusive): external input, or owned input written to the
// room; runs as pipeline_append.
void pipeline_advance_to(BlockPipeline& pipeline, int64_t end);
// The input has ended: lowers frame_limit to the frame count of the whole input and computes
// every frame up to it.
void pipeline_finish(BlockPipeline& pipeline);

// The least next frame over octaves: frames below it are complete in every octave.
int64_t pipeline_complete_frames(const BlockPipeline& pipeline);
// The greatest next frame over octaves: frames below it may have been written to the sink.
int64_t pipeline_written_frames(const BlockPipeline& pipeline);

// Once the input reaches input_end (at least n_input) through pipeline_advance_to in any steps,
// and then, with ended, through pipeline_finish: what pipeline_complete_frames will say exactly,
// and a bound on what pipeline_written_frames will say. Arithmetic only: changes nothing but
// the pipeline's plan scratch (reach, targets), which the next step reuses when it runs to
// that same input end.
struct PipelineReach {
  int64_t complete = 0;
  int64_t written = 0;  // at most
};
PipelineReach pipeline_reach(const BlockPipeline& pipeline, int64_t input_end, bool ended);

}  // namespace velmorand
