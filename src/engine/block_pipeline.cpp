// The block pipeline's steps: decimate what each stage's input allows, frame what each
// octave's stage allows, then let every stage drop what nothing reads any more.
#include "engine/block_pipeline.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/decimate.h"
#include "engine/frame_dispatch.h"
#include "engine/scaled_interleave.h"

namespace velmorand {

namespace {

// Floats before an owned stage's first sample: the decimator writes output j at out[j] from a
// window whose own index 0 may lie up to (decimation_reach + 1) / 2 = 16 outputs before the
// first new one, so its base pointer may sit that many floats before the appended samples.
// 64 bytes keep the data aligned.
constexpr int64_t headroom = (decimation_reach + 1) / 2;
static_assert(headroom * sizeof(float) % 64 == 0, "owned stages stay 64-byte aligned");
// An owned stage moves its kept samples to the front only once the dropped prefix is at least
// this long and longer than what is kept: each sample is moved a bounded number of times.
constexpr int64_t min_drop = 4096;
// Octaves ahead of the slowest stop at a multiple of this many frames: a multiple of every FFT
// batch width the frame transform uses (8, or 16 with AVX-512).
constexpr int64_t batch_alignment = 16;

int64_t frame_half(const BlockPipeline& p, std::size_t o) { return p.plan.octaves[o].kernel->n_fft / 2; }

// First sample, at its stage, of frame t of octave o.
int64_t frame_start(const BlockPipeline& p, std::size_t o, int64_t t) {
  return t * p.plan.octaves[o].hop - frame_half(p, o);
}

// The earliest sample of its stage that octave o's frames from t on may read: one before the
// frame (reflect's source of the last frame's right edge), never before the signal.
int64_t octave_reach(const BlockPipeline& p, std::size_t o, int64_t t) {
  return std::max<int64_t>(0, frame_start(p, o, t) - 1);
}

// The earliest sample of stage s - 1 that the decimator needs for stage s's output j: its
// reach, and one more, since its window starts on an even sample.
int64_t decimator_reach(int64_t j) { return std::max<int64_t>(0, 2 * j - (decimation_reach + 1)); }

void resize_owned(PipelineStage& stage, int64_t new_end) {
  stage.owned.resize(static_cast<std::size_t>(headroom + new_end - stage.begin));
}

float* owned_at(PipelineStage& stage, int64_t i) {
  return stage.owned.data() + headroom + (i - stage.begin);
}

// How far stage s reaches once the stage above it reaches `above`: the decimator's output j
// reads its input up to 2j + decimation_reach, so outputs 0 .. (end - reach - 1) / 2 are
// known; once the input has ended, the zeros beyond it give the rest.
StageReach decimated_reach(const StageReach& above, const PipelineStage& stage) {
  if (stage.ended) return StageReach{stage.end, true};
  const int64_t known = above.ended ? (above.end + 1) / 2
                        : above.end > decimation_reach ? (above.end - decimation_reach - 1) / 2 + 1
                                                       : 0;
  const int64_t end = std::max(stage.end, known);
  return StageReach{end, above.ended && end == (above.end + 1) / 2};
}

// Decimates stage s - 1 into stage s up to the end reach gives it.
void run_decimator(BlockPipeline& p, int32_t s, const StageReach& reach) {
  PipelineStage& src = p.stages[static_cast<std::size_t>(s - 1)];
  PipelineStage& dst = p.stages[static_cast<std::size_t>(s)];
  if (dst.ended) return;
  const int64_t j_first = dst.end;
  const int64_t j_last = reach.end;
  if (j_last > j_first) {
    const int64_t window = decimator_reach(j_first);
    if (window < src.begin) throw std::logic_error("decimator input dropped too early");
    resize_owned(dst, j_last);
    const int64_t first = j_first - window / 2;  // at most headroom
    PendingDecimation pending;
    pending.signal = src.data() + (window - src.begin);
    pending.n_samples = src.end - window;
    pending.out = owned_at(dst, j_first) - first;
    pending.n_outputs = (pending.n_samples + 1) / 2;
    compute_decimation(pending, first, first + (j_last - j_first));
    dst.end = j_last;
  }
  dst.ended = reach.ended;
}

// The frames of octave o that its stage, reaching `reach`, allows: those below the result.
int64_t octave_ready(const BlockPipeline& p, std::size_t o, const StageReach& reach, int64_t frame_limit) {
  if (reach.ended) return frame_limit;
  const OctaveLayout& octave = p.plan.octaves[o];
  const int64_t n_fft = octave.kernel->n_fft;
  const int64_t half = n_fft / 2;
  // Frame t's last sample is t * hop + n_fft - half - 1; wrap's edges need the whole stage.
  if (p.params.pad_mode == PadMode::wrap) return 0;
  if (p.params.pad_mode == PadMode::reflect && half > 0 && reach.end <= half) return 0;
  const int64_t room = reach.end - (n_fft - half);
  return std::min(frame_limit, room >= 0 ? frame_count_of(room, octave.hop) : 0);
}

// Every stage's reach and every octave's next frame once the input reaches input_end (ended:
// and ends there) with frames from frame_limit on left out. The octaves that run ahead of the
// slowest one stop at a whole number of FFT batches past their next frame (never behind the
// slowest): its frames are all the call may return, and a short batch costs a full one. The
// few frames they leave are computed in the next call, or at the end, in fuller batches. An
// octave that needs a short batch to reach the slowest fills it with the frames it is ready for.
// Returns the greatest frame count any octave is ready for, which bounds its target in this and
// in any later steps up to the same input.
int64_t plan_reach(const BlockPipeline& p, int64_t input_end, bool ended, int64_t frame_limit,
                   std::vector<StageReach>& stages, std::vector<int64_t>& targets) {
  const std::size_t n_stages = p.stages.size();
  stages.resize(n_stages);
  stages[0] = StageReach{input_end, ended};
  for (std::size_t s = 1; s < n_stages; ++s) stages[s] = decimated_reach(stages[s - 1], p.stages[s]);
  const std::size_t n_octaves = p.plan.octaves.size();
  targets.resize(n_octaves);
  int64_t slowest = INT64_MAX;
  int64_t fastest = 0;
  for (std::size_t o = 0; o < n_octaves; ++o) {
    const StageReach& reach = stages[static_cast<std::size_t>(p.plan.octaves[o].stage)];
    const int64_t ready = std::max(p.next_frame[o], octave_ready(p, o, reach, frame_limit));
    targets[o] = ready;
    slowest = std::min(slowest, ready);
    fastest = std::max(fastest, ready);
  }
  for (std::size_t o = 0; o < n_octaves; ++o) {
    const int64_t first = p.next_frame[o];
    const int64_t whole_batches = first + (targets[o] - first) / batch_alignment * batch_alignment;
    if (whole_batches >= slowest) {
      targets[o] = whole_batches;
    } else {
      // The octave must reach the slowest one, in a batch whose lanes past it would go to
      // waste: they take the frames it is ready for beyond, which later calls then skip. Short
      // blocks thus keep an octave a few frames ahead of the slowest from transforming one
      // frame per call.
      const int64_t batches_end = first + (slowest - first + batch_alignment - 1) / batch_alignment * batch_alignment;
      targets[o] = std::max(slowest, std::min(targets[o], batches_end));
    }
    if (p.frame_group > 1 && !stages[static_cast<std::size_t>(p.plan.octaves[o].stage)].ended) {
      targets[o] = std::max(first, targets[o] / p.frame_group * p.frame_group);
    }
  }
  return fastest;
}

// Computes the frames of octave o up to (not including) t_end and writes them to the sink.
void run_octave(BlockPipeline& p, std::size_t o, int64_t t_end) {
  const OctaveLayout& octave = p.plan.octaves[o];
  const OctaveKernel& kernel = *octave.kernel;
  const PipelineStage& stage = p.stages[static_cast<std::size_t>(octave.stage)];
  const int64_t t_first = p.next_frame[o];
  const int64_t half = kernel.n_fft / 2;
  const int64_t hop = octave.hop;
  const PadMode pad = p.params.pad_mode;

  if (t_end <= t_first) return;
  if (t_first != 0 && octave_reach(p, o, t_first) < stage.begin) {
    throw std::logic_error("octave input dropped too early");
  }

  const int64_t n = t_end - t_first;
  const int32_t n_rows = kernel.n_rows;
  p.planes.real.resize(static_cast<std::size_t>(n_rows * n));
  p.planes.imag.resize(static_cast<std::size_t>(n_rows * n));

  FrameTransformJob job;
  job.n_fft = kernel.n_fft;
  job.n_spec = kernel.n_fft / 2 + 1;
  job.hop = octave.hop;
  // Local frame u is frame t_first + u, read from the stage's held samples.
  job.half_fft = static_cast<int32_t>(half + stage.begin - t_first * hop);
  job.signal_length = static_cast<int32_t>(stage.end - stage.begin);
  job.signal = stage.data();
  job.kernel = &kernel;
  job.row_offsets = kernel.row_offsets.data();
  job.values = kernel.values.data();
  job.columns = kernel.columns.data();
  job.planes = &p.planes;
  job.octave_frames = static_cast<int32_t>(n);
  job.pad_mode = pad;
  job.first_sample = stage.begin;
  job.total_length = stage.ended ? stage.end : -1;
  job.bins = p.octave_bins[o];
  if (p.threads) {
    dispatch_frames(job);
  } else {
    transform_frames(job, 0, static_cast<int32_t>(n), p.scratch);
  }

  write_octave_rows(p.sink, p.bin_scales.data(), octave.lo, n_rows, p.planes.real.data(), p.planes.imag.data(), n,
                    t_first, n, p.scaled);
  p.next_frame[o] = t_end;
}

// Lets every owned stage drop the samples that nothing will read again.
void trim_stages(BlockPipeline& p) {
  if (p.params.pad_mode == PadMode::wrap) return;
  const int32_t n_stages = p.plan.n_stages;
  for (int32_t s = 0; s < n_stages; ++s) {
    PipelineStage& stage = p.stages[static_cast<std::size_t>(s)];
    // An owned stage drops nothing until it holds at least min_drop samples: a stream's short
    // blocks spare the search on most calls.
    if (!stage.external && stage.end - stage.begin < min_drop) continue;
    int64_t keep = stage.end;
    for (std::size_t o = 0; o < p.plan.octaves.size(); ++o) {
      if (p.plan.octaves[o].stage == s && p.next_frame[o] < p.frame_limit) {
        keep = std::min(keep, octave_reach(p, o, p.next_frame[o]));
      }
    }
    if (s + 1 < n_stages && !p.stages[static_cast<std::size_t>(s + 1)].ended) {
      keep = std::min(keep, decimator_reach(p.stages[static_cast<std::size_t>(s + 1)].end));
    }
    if (keep <= stage.begin) continue;
    if (stage.external) {
      stage.begin = keep;
      continue;
    }
    const int64_t drop = keep - stage.begin;
    const int64_t kept = stage.end - keep;
    if (drop < min_drop || drop < kept) continue;
    float* base = stage.owned.data() + headroom;
    std::memmove(base, base + drop, static_cast<std::size_t>(kept) * sizeof(float));
    stage.begin = keep;
    stage.owned.resize(static_cast<std::size_t>(headroom + kept));
  }
}

void run_all(BlockPipeline& p) {
  const bool planned = p.planned && p.planned_end == p.stages[0].end && p.planned_ended == p.stages[0].ended &&
                       p.planned_limit == p.frame_limit;
  p.planned = false;
  if (!planned) plan_reach(p, p.stages[0].end, p.stages[0].ended, p.frame_limit, p.reach, p.targets);
  for (int32_t s = 0; s < p.plan.n_stages; ++s) {
    if (s > 0) run_decimator(p, s, p.reach[static_cast<std::size_t>(s)]);
    for (std::size_t o = 0; o < p.plan.octaves.size(); ++o) {
      if (p.plan.octaves[o].stage == s) run_octave(p, o, p.targets[o]);
    }
  }
  trim_stages(p);
}

}  // namespace

void write_octave_rows(const FrameSink& sink, const float* bin_scales, int32_t lo, int32_t n_rows,
                       const float* re, const float* im, int64_t row_stride, int64_t t_first, int64_t n,
                       AlignedBuffer& scaled) {
  // Each bin's 1 / sqrt(length) on the way out: one rounded product, as a later pass would be.
  const int64_t column = t_first - sink.first_frame;
  if (sink.write) {
    scaled.resize(static_cast<std::size_t>(2 * n));
  }
  for (int32_t r = 0; r < n_rows; ++r) {
    const std::size_t bin = static_cast<std::size_t>(lo + r);
    const float scale = bin_scales[bin];
    const float* from_re = re + static_cast<int64_t>(r) * row_stride;
    const float* from_im = im + static_cast<int64_t>(r) * row_stride;
    if (sink.write) {
      float* to_re = scaled.data();
      float* to_im = scaled.data() + n;
      for (int64_t u = 0; u < n; ++u) {
        to_re[u] = from_re[u] * scale;
        to_im[u] = from_im[u] * scale;
      }
      sink.write(sink.context, static_cast<int32_t>(bin), t_first, n, to_re, to_im);
      continue;
    }
    const int64_t step = sink.step;
    float* to_re = sink.re + static_cast<int64_t>(bin) * sink.stride + column * step;
    float* to_im = sink.im + static_cast<int64_t>(bin) * sink.stride + column * step;
    if (step == 1) {
      for (int64_t u = 0; u < n; ++u) {
        to_re[u] = from_re[u] * scale;
        to_im[u] = from_im[u] * scale;
      }
    } else if (step == 2 && to_im == to_re + 1) {
      // Interleaved complex storage: the strided loop below would store one float at a time.
      scale_interleaved(from_re, from_im, scale, to_re, n);
    } else {
      for (int64_t u = 0; u < n; ++u) {
        to_re[u * step] = from_re[u] * scale;
        to_im[u * step] = from_im[u] * scale;
      }
    }
  }
}

const float* PipelineStage::data() const {
  return external ? external + begin : owned.data() + headroom;
}

BlockPipeline make_block_pipeline(const CqtParams& params, OctavePlan plan, int64_t first_frame,
                                  int64_t frame_limit, const float* external) {
  BlockPipeline p;
  p.params = params;
  p.plan = std::move(plan);
  p.bin_scales = output_bin_scales(p.plan.bank, params, p.plan.base_sr);
  p.frame_limit = frame_limit;
  p.next_frame.assign(p.plan.octaves.size(), first_frame);
  for (const OctaveLayout& octave : p.plan.octaves) {
    FrameTransformJob job;
    job.kernel = octave.kernel.get();
    job.row_offsets = octave.kernel->row_offsets.data();
    job.columns = octave.kernel->columns.data();
    p.octave_bins.push_back(frame_kernel_bins(job));
  }
  p.stages.resize(static_cast<std::size_t>(p.plan.n_stages));

  // From the lowest stage up: where the frames from first_frame, and the decimator feeding
  // the stage below, first read each stage.
  int64_t below = INT64_MAX;  // what the stage below needs of this one's decimated output
  for (int32_t s = p.plan.n_stages - 1; s >= 0; --s) {
    int64_t start = below;
    for (std::size_t o = 0; o < p.plan.octaves.size(); ++o) {
      if (p.plan.octaves[o].stage == s) start = std::min(start, octave_reach(p, o, first_frame));
    }
    // Wrap reads the far end of every stage for the frames at its edges: keep it all.
    if (params.pad_mode == PadMode::wrap) start = 0;
    PipelineStage& stage = p.stages[static_cast<std::size_t>(s)];
    stage.begin = start;
    stage.end = start;
    if (s > 0) below = decimator_reach(start);
  }
  if (external) {
    p.stages[0].external = external;
  } else {
    for (PipelineStage& stage : p.stages) resize_owned(stage, stage.end);
  }
  // The first stages after early decimation feed the octaves: those above need owned storage
  // too, as only stage 0 may be external.
  for (std::size_t s = 1; s < p.stages.size(); ++s) resize_owned(p.stages[s], p.stages[s].end);
  p.n_input = p.stages[0].end;
  return p;
}

int64_t pipeline_input_start(const BlockPipeline& pipeline) { return pipeline.stages[0].begin; }

float* pipeline_input_room(BlockPipeline& p, int64_t n) {
  PipelineStage& input = p.stages[0];
  resize_owned(input, input.end + n);
  return owned_at(input, input.end);
}

void pipeline_append(BlockPipeline& p, const float* samples, int64_t n) {
  if (n <= 0) return;
  std::memcpy(pipeline_input_room(p, n), samples, static_cast<std::size_t>(n) * sizeof(float));
  pipeline_advance_to(p, p.stages[0].end + n);
}

void pipeline_advance_to(BlockPipeline& p, int64_t end) {
  if (end <= p.stages[0].end) return;
  p.stages[0].end = end;
  p.n_input = end;
  run_all(p);
}

void pipeline_finish(BlockPipeline& p) {
  p.stages[0].ended = true;
  p.frame_limit = std::min(p.frame_limit, plan_frame_count(p.plan, p.n_input));
  run_all(p);
}

PipelineReach pipeline_reach(const BlockPipeline& p, int64_t input_end, bool ended) {
  const int64_t frame_limit = ended ? std::min(p.frame_limit, plan_frame_count(p.plan, input_end)) : p.frame_limit;
  const int64_t end = std::max(input_end, p.stages[0].end);
  const bool is_ended = ended || p.stages[0].ended;
  if (!(p.planned && p.planned_end == end && p.planned_ended == is_ended && p.planned_limit == frame_limit)) {
    p.planned_fastest = plan_reach(p, end, is_ended, frame_limit, p.reach, p.targets);
    p.planned_end = end;
    p.planned_ended = is_ended;
    p.planned_limit = frame_limit;
    p.planned = true;
  }
  return PipelineReach{*std::min_element(p.targets.begin(), p.targets.end()), p.planned_fastest};
}

int64_t pipeline_complete_frames(const BlockPipeline& p) {
  return *std::min_element(p.next_frame.begin(), p.next_frame.end());
}

int64_t pipeline_written_frames(const BlockPipeline& p) {
  return *std::max_element(p.next_frame.begin(), p.next_frame.end());
}

}  // namespace velmorand
