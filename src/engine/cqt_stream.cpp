// The stream around the block pipeline: each call works out beforehand how many frames it
// returns, so the pipeline's sink can put them straight where the caller wants them; frames
// that octaves finish ahead of that wait in a small buffer of all bins.
#include "engine/cqt_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/cancellation.h"
#include "engine/decimate.h"
#include "engine/finite_copy.h"
#include "engine/octave_plan.h"
#include "engine/validate.h"

namespace velmorand {

namespace {

// A long block goes through in steps of this many samples, each in cache through every octave.
constexpr int64_t step_samples = int64_t{1} << 15;
// Blocks up to this long prefetch as many samples past their end (see process_cqt_stream_into).
constexpr int64_t prefetch_ahead_samples = 4096;
// A call whose frames take less than this is not worth the system calls that ask how much
// memory the process may use (a live stream makes hundreds of calls a second).
constexpr double small_call_bytes = 1 << 20;

void check_usable(const CqtStream& stream) {
  if (stream.interrupted) {
    throw std::logic_error(
        "the stream was interrupted part-way through a call: the frames of that call were never "
        "returned, so its later frames would not continue the signal; open a new stream");
  }
  if (stream.failed) throw std::logic_error("the stream failed in an earlier call and cannot continue");
  if (stream.flushed) throw std::logic_error("the stream has been flushed; open a new one for another signal");
}

// Frames t .. t + n - 1 of one bin into the sink of a call.
// Inlined: a short block's call puts a frame or two of every bin.
[[gnu::always_inline]] inline void put(const FrameSink& sink, int32_t bin, int64_t t, int64_t n, const float* re,
                                       const float* im) {
  if (n <= 0) return;
  if (sink.write) {
    sink.write(sink.context, bin, t, n, re, im);
    return;
  }
  const int64_t at = static_cast<int64_t>(bin) * sink.stride + (t - sink.first_frame) * sink.step;
  float* to_re = sink.re + at;
  float* to_im = sink.im + at;
  if (sink.step == 1 && n == 1) {  // a short block's frame: no library call per bin
    *to_re = *re;
    *to_im = *im;
    return;
  }
  if (sink.step == 1) {
    std::memcpy(to_re, re, static_cast<std::size_t>(n) * sizeof(float));
    std::memcpy(to_im, im, static_cast<std::size_t>(n) * sizeof(float));
    return;
  }
  for (int64_t u = 0; u < n; ++u) {
    to_re[u * sink.step] = re[u];
    to_im[u * sink.step] = im[u];
  }
}

// The pipeline's sink while a call runs: frames the call returns go to its sink, later ones
// to the frames held ahead.
void route_frames(void* context, int32_t bin, int64_t t, int64_t n, const float* re, const float* im) {
  CqtStream& stream = *static_cast<CqtStream*>(context);
  const int64_t direct = std::clamp<int64_t>(stream.out_end - t, 0, n);
  put(stream.out, bin, t, direct, re, im);
  if (direct == n) return;
  const int64_t at = static_cast<int64_t>(bin) * stream.ahead_stride + (t + direct - stream.ahead_base);
  const std::size_t bytes = static_cast<std::size_t>(n - direct) * sizeof(float);
  std::memcpy(stream.ahead_re.data() + at, re + direct, bytes);
  std::memcpy(stream.ahead_im.data() + at, im + direct, bytes);
}

// Moves each bin's frames held ahead, [from, its octave's next frame), to column 0 of rows of
// `stride` floats in re and im (which may be the stream's own buffers when stride is theirs).
void move_held(CqtStream& stream, int64_t from, float* re, float* im, int64_t stride) {
  const BlockPipeline& p = stream.pipeline;
  for (std::size_t o = 0; o < p.plan.octaves.size(); ++o) {
    const int64_t kept = p.next_frame[o] - from;
    if (kept <= 0) continue;
    const std::size_t bytes = static_cast<std::size_t>(kept) * sizeof(float);
    for (int32_t b = p.plan.octaves[o].lo; b < p.plan.octaves[o].hi; ++b) {
      const float* row_re = stream.ahead_re.data() + static_cast<int64_t>(b) * stream.ahead_stride + (from - stream.ahead_base);
      const float* row_im = stream.ahead_im.data() + static_cast<int64_t>(b) * stream.ahead_stride + (from - stream.ahead_base);
      std::memmove(re + static_cast<int64_t>(b) * stride, row_re, bytes);
      std::memmove(im + static_cast<int64_t>(b) * stride, row_im, bytes);
    }
  }
}

// Readies a call that returns frames n_emitted .. reach.complete - 1 to out: the frames held
// ahead that it returns go out first; the buffer, whose column 0 is frame ahead_base, is
// compacted (or grown) only when the frames the pipeline may finish beyond the call's last
// would run past its end, so that a call of one frame moves nothing.
void begin_call(CqtStream& stream, const PipelineReach& reach, const FrameSink& out) {
  const BlockPipeline& p = stream.pipeline;
  const int64_t k = reach.complete - stream.n_emitted;
  int64_t held_end = stream.n_emitted;
  for (std::size_t o = 0; o < p.plan.octaves.size(); ++o) {
    const int64_t held = p.next_frame[o] - stream.n_emitted;
    held_end = std::max(held_end, p.next_frame[o]);
    const int64_t given = std::min(held, k);
    if (given <= 0) continue;
    const int64_t column = stream.n_emitted - stream.ahead_base;
    const int32_t lo = p.plan.octaves[o].lo, hi = p.plan.octaves[o].hi;
    if (given == 1 && !out.write) {
      // A short block's call: one frame of each bin, a float from each row to each row.
      const float* from_re = stream.ahead_re.data() + column;
      const float* from_im = stream.ahead_im.data() + column;
      const int64_t to = (stream.n_emitted - out.first_frame) * out.step;
      for (int64_t b = lo; b < hi; ++b) {
        out.re[b * out.stride + to] = from_re[b * stream.ahead_stride];
        out.im[b * out.stride + to] = from_im[b * stream.ahead_stride];
      }
      continue;
    }
    for (int32_t b = lo; b < hi; ++b) {
      const int64_t at = static_cast<int64_t>(b) * stream.ahead_stride + column;
      put(out, b, stream.n_emitted, given, stream.ahead_re.data() + at, stream.ahead_im.data() + at);
    }
  }
  const int64_t end = std::max(held_end, reach.written);
  if (end - stream.ahead_base > stream.ahead_stride) {
    const int64_t from = std::max(reach.complete, stream.n_emitted);
    const int64_t needed = end - from;
    if (needed > stream.ahead_stride) {
      const int64_t stride = std::max(needed, 2 * stream.ahead_stride);
      const std::size_t n_bins = stream.bin_octave.size();
      AlignedBuffer re(n_bins * static_cast<std::size_t>(stride));
      AlignedBuffer im(n_bins * static_cast<std::size_t>(stride));
      move_held(stream, from, re.data(), im.data(), stride);
      stream.ahead_re = std::move(re);
      stream.ahead_im = std::move(im);
      stream.ahead_stride = stride;
    } else {
      move_held(stream, from, stream.ahead_re.data(), stream.ahead_im.data(), stream.ahead_stride);
    }
    stream.ahead_base = from;
  }
  stream.out = out;
  stream.out_end = reach.complete;
  stream.pipeline.sink = FrameSink{};
  stream.pipeline.sink.write = route_frames;
  stream.pipeline.sink.context = &stream;
}

void end_call(CqtStream& stream, const PipelineReach& reach) {
  if (pipeline_complete_frames(stream.pipeline) != reach.complete) {
    throw std::logic_error("the stream's frames did not reach where the call was planned to end");
  }
  stream.n_emitted = reach.complete;
  stream.out = FrameSink{};
}

void check_sink(const CqtStream& stream, const FrameSink& out) {
  if (out.first_frame != stream.n_emitted) {
    throw std::invalid_argument("the sink must start at the stream's next frame, " +
                                std::to_string(stream.n_emitted) + ", not " + std::to_string(out.first_frame));
  }
}

PipelineReach block_reach(const CqtStream& stream, int64_t n) {
  check_usable(stream);
  if (n < 0) throw_bad_parameter("n_samples", "at least 0", n);
  const BlockPipeline& pipeline = stream.pipeline;
  // Bounds first, from the frames a block could complete at most (t * hop below the input's
  // length), so that nothing below can overflow.
  const int64_t hop = pipeline.params.hop;
  const int64_t upto = (pipeline.n_input + n + hop - 1) / hop + 1;
  if (upto - stream.n_emitted > max_signal_length) {
    throw std::invalid_argument("a block of " + std::to_string(n) + " samples at hop " + std::to_string(hop) +
                                " completes more than 2147483647 frames; push it in parts");
  }
  // The call's output and, for a chromagram or a widened copy, as much again.
  const double bytes = 16.0 * static_cast<double>(pipeline.params.n_bins) * static_cast<double>(upto - stream.n_emitted);
  if (bytes > small_call_bytes && bytes > memory_budget_bytes()) {
    throw RequestTooLarge("a block of " + std::to_string(n) + " samples gives frames of about " +
                          std::to_string(static_cast<int64_t>(bytes / 1073741824.0)) +
                          " GiB, more than this process may use; push it in parts");
  }
  return pipeline_reach(pipeline, pipeline.n_input + n, false);
}

PipelineReach flush_reach(const CqtStream& stream) {
  check_usable(stream);
  return pipeline_reach(stream.pipeline, stream.pipeline.n_input, true);
}

// A CqtResult of k frames and the sink that fills it.
FrameSink result_sink(CqtResult& result, const CqtStream& stream, int64_t k) {
  const int32_t n_bins = stream.pipeline.params.n_bins;
  result.n_bins = n_bins;
  result.n_frames = static_cast<int32_t>(k);
  result.real.resize(static_cast<std::size_t>(n_bins) * static_cast<std::size_t>(k));
  result.imag.resize(static_cast<std::size_t>(n_bins) * static_cast<std::size_t>(k));
  FrameSink sink;
  sink.re = result.real.data();
  sink.im = result.imag.data();
  sink.stride = k;
  sink.first_frame = stream.n_emitted;
  return sink;
}

}  // namespace

CqtStream open_cqt_stream(const CqtParams& params, int64_t frame_group) {
  if (frame_group < 1 || frame_group > max_frame_group) {
    throw_bad_parameter("frame_group", "between 1 and 4096", frame_group);
  }
  CqtPlan request = plan_cqt_request(params, 0);
  if (params.pad_mode == PadMode::wrap) {
    throw std::invalid_argument(
        "pad_mode 'wrap' cannot stream: the first frames would read the end of the signal");
  }
  OctavePlan plan = std::move(request.layout);
  attach_octave_kernels(plan, params);
  CqtStream stream;
  stream.pipeline = make_block_pipeline(params, std::move(plan), 0, INT64_MAX, nullptr);
  stream.pipeline.frame_group = frame_group;
  const OctavePlan& p = stream.pipeline.plan;
  // The first frame of a group waits for the group's last.
  stream.latency = plan_latency(p) + (frame_group - 1) * params.hop;
  if (params.pad_mode == PadMode::reflect) {
    for (const OctaveLayout& octave : p.octaves) {
      const int64_t half = octave.kernel->n_fft / 2;
      if (half > 0) stream.latency = std::max(stream.latency, stage_sample_input_reach(octave.stage, half));
    }
  }
  stream.bin_octave.assign(static_cast<std::size_t>(params.n_bins), 0);
  for (std::size_t o = 0; o < p.octaves.size(); ++o) {
    for (int32_t r = 0; r < p.octaves[o].kernel->n_rows; ++r) {
      stream.bin_octave[static_cast<std::size_t>(p.octaves[o].lo + r)] = static_cast<int32_t>(o);
    }
  }
  return stream;
}

int64_t cqt_stream_block_frames(const CqtStream& stream, int64_t n) {
  const PipelineReach reach = block_reach(stream, n);
  stream.planned_input = stream.pipeline.n_input;
  stream.planned_n = n;
  stream.planned_reach = reach;
  return reach.complete - stream.n_emitted;
}

int64_t cqt_stream_flush_frames(const CqtStream& stream) {
  return flush_reach(stream).complete - stream.n_emitted;
}

void process_cqt_stream_into(CqtStream& stream, const float* samples, int64_t n, const FrameSink& out) {
  // A caller that asked for the block's frame count first (to size its output) has had the
  // block planned and checked; only the stream's state may have changed since.
  const bool planned = stream.planned_input == stream.pipeline.n_input && stream.planned_n == n;
  if (planned) check_usable(stream);
  const PipelineReach reach = planned ? stream.planned_reach : block_reach(stream, n);
  stream.planned_n = -1;
  check_sink(stream, out);
  BlockPipeline& pipeline = stream.pipeline;
  // A short block is checked as it is copied into the input; a long one, which goes through
  // in steps, is checked whole first. Either way a bad block changes nothing but the room.
  float* room = nullptr;
  if (n > 0 && n <= step_samples) {
    try {
      room = pipeline_input_room(pipeline, n);
    } catch (...) {
      stream.failed = true;
      throw;
    }
  }
  if (!copy_if_finite(samples, room, n)) {
    throw std::invalid_argument("block must be finite: it holds NaN or infinite samples");
  }
  // Short blocks are most often pieces of one longer signal pushed in order: the samples after
  // this block are asked of memory now, so that the next call's copy finds them in cache
  // instead of waiting on each of its lines. A prefetch never faults, wherever the caller's
  // buffer ends, and costs a few cycles when the next block lies elsewhere.
  if (n > 0 && n <= prefetch_ahead_samples) {
    // Addresses past the caller's buffer are formed as integers: no pointer leaves it.
    constexpr int64_t line_floats = 64 / sizeof(float);
    const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(samples + n);
    for (int64_t i = 0; i < n; i += line_floats) {
      __builtin_prefetch(reinterpret_cast<const void*>(next + static_cast<std::uintptr_t>(i) * sizeof(float)));
    }
  }
  try {
    begin_call(stream, reach, out);
    if (room) {
      pipeline_advance_to(pipeline, pipeline.n_input + n);
    } else {
      for (int64_t done = 0; done < n;) {
        // A long block stops between steps once its call is cancelled (Ctrl-C): a step takes
        // a millisecond or two, so the stop comes long before the block would end.
        if (done > 0) checkpoint();
        const int64_t step = std::min(step_samples, n - done);
        pipeline_append(pipeline, samples + done, step);
        done += step;
      }
    }
    end_call(stream, reach);
  } catch (const Cancelled&) {
    stream.interrupted = true;
    throw;
  } catch (...) {
    stream.failed = true;
    throw;
  }
}

void flush_cqt_stream_into(CqtStream& stream, const FrameSink& out) {
  const PipelineReach reach = flush_reach(stream);
  check_sink(stream, out);
  try {
    begin_call(stream, reach, out);
    pipeline_finish(stream.pipeline);
    stream.flushed = true;
    end_call(stream, reach);
  } catch (...) {
    stream.failed = true;
    throw;
  }
}

CqtResult process_cqt_stream(CqtStream& stream, const float* samples, int64_t n) {
  CqtResult result;
  const FrameSink sink = result_sink(result, stream, cqt_stream_block_frames(stream, n));
  process_cqt_stream_into(stream, samples, n, sink);
  return result;
}

CqtResult flush_cqt_stream(CqtStream& stream) {
  CqtResult result;
  const FrameSink sink = result_sink(result, stream, cqt_stream_flush_frames(stream));
  flush_cqt_stream_into(stream, sink);
  return result;
}

int64_t cqt_stream_latency(const CqtStream& stream) { return stream.latency; }

}  // namespace velmorand
