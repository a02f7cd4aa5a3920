// The whole-signal transform on the block pipeline: the signal is pushed through in blocks and
// then finished, on the calling thread or, for a long signal, as contiguous ranges of frames on
// worker threads, each range running a pipeline of its own from where its frames first read
// the signal. Every frame is computed from the same samples by the same kernels in either
// case, so the result does not depend on the thread count.
#include "engine/cqt.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "engine/block_pipeline.h"
#include "engine/cancellation.h"
#include "engine/decimate.h"
#include "engine/filter_bank.h"
#include "engine/frame_transform.h"
#include "engine/finite_scan.h"
#include "engine/octave_plan.h"
#include "engine/parallel_ranges.h"
#include "engine/validate.h"

namespace velmorand {

namespace {

// Input samples per step: the block and its halvings (256 KiB in all) stay in L2 while every
// octave frames them, and a step still holds several batches of eight frames per octave.
constexpr int64_t block_samples = int64_t{1} << 15;
// Ranges of frames for workers: from 256 frames, at least 96 frames each, and no more
// workers than such ranges. A range pays a lead-in: its stages start a filter length early and
// every octave's first frames reach back an FFT length at its stage. On one thread, 3 minutes
// (7752 frames at hop 512) in 15 ranges took 7 % longer than in one, in 30 ranges 11 %, in 60
// ranges 22 %: about 20 us, or 25 frames' work, per range.
constexpr int64_t min_threaded_frames = 256;
constexpr int64_t min_frames_per_range = 96;

// Ranges shrinking toward the end (shrinking_ranges) for n_workers threads: the first ones
// about two thirds of a share each, so that a long range on a slow core cannot hold up the
// call, the last ones one unit. On a shared 15-core machine the threads of one call run at very
// different speeds (traced: a third of them at about half the others' pace, and now and then
// one with no core at all until the call ends); equal ranges, two per thread, left the fast
// threads waiting for the slow ones' second range or third. Measured there, the two layouts
// in turn at a load of 4 to 5: 3 minutes 21 % faster warm and 18 % cold, 50 s 9 % faster warm
// and 5 % cold. Units of 64, 80 or 128 frames, or 2 * n_workers parts, did no better on 3
// minutes and worse on 50 s; with n_workers parts, traces showed the first range (a whole
// share) ending last whenever a slow thread had it.
int64_t range_parts(int32_t n_workers) { return int64_t{n_workers} + n_workers / 2; }

// Throws NonFiniteSignal when samples [begin, end) hold a NaN or an infinity.
void require_finite(const float* samples, int64_t begin, int64_t end) {
  if (begin < end && !all_finite(samples + begin, end - begin, false)) throw NonFiniteSignal();
}

// Frames first .. last - 1 of the result, from the whole signal, into sink. With
// params.require_finite the range also scans its share of the input, samples first * hop up to
// last * hop (to the end for the last range), so that the ranges' shares tile the signal; each
// piece is scanned once its block has been pushed, while it is still in the cache.
void run_range(const CqtParams& params, const OctavePlan& plan, const float* samples,
               int64_t n_samples, int64_t first, int64_t last, bool last_range,
               const FrameSink& sink, bool threads) {
  BlockPipeline pipeline = make_block_pipeline(params, plan, first, last, samples);
  pipeline.sink = sink;
  const int64_t hop = params.hop;
  const int64_t share_end = params.require_finite ? (last_range ? n_samples : std::min(n_samples, last * hop)) : 0;
  int64_t scanned = params.require_finite ? std::min(n_samples, first * hop) : 0;
  int64_t end = pipeline_input_start(pipeline);
  // Every octave has frame last - 1 once the input reaches this; a range that went on to the
  // next whole block would decimate up to a block more than its frames read, a large share of
  // a short range's work. (Should an octave still lack frames there, the blocks go on.)
  const int64_t needed = last < 1 ? 0 : std::min(n_samples, (last - 1) * hop + plan_latency(plan) + 1);
  while (end < n_samples && pipeline_complete_frames(pipeline) < last) {
    checkpoint();  // a range is long: it stops between blocks once its call is cancelled
    const int64_t step_end = end + block_samples;
    end = std::min(n_samples, end < needed ? std::min(step_end, needed) : step_end);
    pipeline_advance_to(pipeline, end);
    // After the block, whose samples the decimator has just brought into the cache: before it,
    // the scan would wait on memory that the decimator's prefetched reads otherwise hide.
    if (scanned < std::min(end, share_end)) {
      require_finite(samples, scanned, std::min(end, share_end));
      scanned = std::min(end, share_end);
    }
  }
  // What the frames never reached (a hop longer than the filters leaves gaps) is scanned too.
  require_finite(samples, scanned, share_end);
  // The frames at the end read the zeros (or pad) past it; only an ended input gives them.
  if (pipeline_complete_frames(pipeline) < last) {
    pipeline.threads = threads;
    pipeline_finish(pipeline);
  }
}

}  // namespace

int64_t cqt_frame_count(const CqtParams& params, int64_t n_samples) {
  return plan_cqt_request(params, n_samples).n_frames;
}

namespace {

// Runs body over contiguous ranges of the frames on at most n_threads threads
// (run_claimed_ranges), ranges that shrink toward the end: on a machine that other work shares,
// a thread that runs slowly or loses its core for a while then delays the call by a short
// range, not by a whole share. The ranges depend on the frame count and n_threads alone, so the
// results never depend on the pool's timing; a failure is reported for the lowest range that
// failed.
void run_frame_ranges(int64_t n_frames, int32_t n_threads,
                      const std::function<void(int64_t, int64_t)>& body) {
  const int64_t most = std::max<int64_t>(1, n_frames / min_frames_per_range);
  const auto n_workers = static_cast<int32_t>(std::min<int64_t>(
      {static_cast<int64_t>(n_threads), static_cast<int64_t>(max_worker_threads), most}));
  if (n_workers < 2) {
    body(0, n_frames);
    return;
  }
  const std::vector<SequenceRange> ranges =
      shrinking_ranges(1, n_frames, min_frames_per_range, range_parts(n_workers));
  run_claimed_ranges(static_cast<int64_t>(ranges.size()), 1, n_workers, [&](int64_t r, int64_t) {
    body(ranges[static_cast<std::size_t>(r)].first, ranges[static_cast<std::size_t>(r)].last);
  });
}

// Threads the request may use at once: every range holds its own stages and frame scratch,
// so no more ranges than memory allows.
int32_t threads_within_memory(const CqtPlan& request, int32_t n_requested) {
  if (n_requested < 2) return n_requested;
  const RequestFootprint& footprint = request.footprint;
  const double room = (memory_budget_bytes() - footprint.shared_bytes) / footprint.per_thread_bytes;
  return static_cast<int32_t>(std::max(1.0, std::min<double>(n_requested, room)));
}

// compute_cqt_into on the request's plan: its own copy of the layout takes the kernels.
void run_planned(const float* samples, const CqtPlan& request, const FrameSink& sink) {
  const CqtParams& params = request.params;
  const int64_t n_samples = request.n_samples;
  const int64_t n_frames = request.n_frames;
  OctavePlan plan = request.layout;
  attach_octave_kernels(plan, params);

  // wrap's first frames read the end of every stage: one pipeline holds each stage whole and
  // frames it at the end, where long octaves still go to workers.
  if (params.pad_mode == PadMode::wrap) {
    run_range(params, plan, samples, n_samples, 0, n_frames, true, sink, true);
    return;
  }
  const int32_t n_requested =
      n_frames < min_threaded_frames ? 1 : threads_within_memory(request, requested_thread_count());
  if (n_requested < 2 || n_frames < min_threaded_frames) {
    run_range(params, plan, samples, n_samples, 0, n_frames, true, sink, false);
    return;
  }
  run_frame_ranges(n_frames, n_requested, [&](int64_t first, int64_t last) {
    run_range(params, plan, samples, n_samples, first, last, last == n_frames, sink, false);
  });
}

}  // namespace

void compute_cqt_into(const float* samples, const CqtPlan& plan, const FrameSink& sink) {
  run_planned(samples, plan, sink);
}

void wake_workers_for_cqt(int64_t n_signals, int64_t n_samples, int64_t hop, int32_t n_threads) noexcept {
  if (n_signals < 1 || n_samples < 1 || hop < 1 || n_threads < 2) return;
  // The frame count before early decimation and the memory bound: an estimate, which at worst
  // wakes a thread the call leaves idle.
  const int64_t n_frames = n_samples / hop + 1;
  int64_t n_runners = 1;
  if (n_signals > 1) {
    n_runners = n_signals * std::max<int64_t>(1, n_frames / min_frames_per_range);
  } else if (n_frames >= min_threaded_frames) {
    n_runners = n_frames / min_frames_per_range;
  }
  n_runners = std::min<int64_t>({n_runners, int64_t{n_threads}, int64_t{max_worker_threads}});
  wake_pool_workers(static_cast<int32_t>(n_runners - 1));
}

namespace {

// body(begin, end) over items [0, n_items) on up to n_threads threads, claimed one at a time;
// on the calling thread alone where one thread is all there is to use.
void run_items(int64_t n_items, int32_t n_threads, const std::function<void(int64_t, int64_t)>& body) {
  const auto n_runners = static_cast<int32_t>(
      std::min<int64_t>({int64_t{n_threads}, int64_t{max_worker_threads}, n_items}));
  if (n_runners < 2) {
    body(0, n_items);
  } else {
    run_claimed_ranges(n_items, 1, n_runners, body);
  }
}

// The ranges of frames of n_signals signals of n_frames frames for n_threads threads: the
// shrinking ranges of a single call over the batch's frames, in units of at least min_frames
// (a batch of many signals is cut only in its last signals, to even out the threads' ends),
// or one range per signal where one thread would do it all or the signals are too short to
// cut.
std::vector<SequenceRange> batch_frame_ranges(int64_t n_signals, int64_t n_frames, int32_t n_threads,
                                              int64_t min_frames = min_frames_per_range) {
  if (n_threads > 1 && n_frames >= min_threaded_frames) {
    return shrinking_ranges(n_signals, n_frames, min_frames, range_parts(std::min(n_threads, max_worker_threads)));
  }
  return shrinking_ranges(n_signals, n_frames, n_frames, 1);
}

// The frames of n_signals signals (signal i's to sinks[i]) as ranges of (signal, frames) on the
// pool (batch_frame_ranges); layout holds the request's kernels.
void run_batch_frames(const float* samples, int64_t n_signals, const CqtPlan& request, const OctavePlan& layout,
                      const FrameSink* sinks) {
  const int32_t n_threads = threads_within_memory(request, std::max(1, requested_thread_count()));
  const int64_t n_samples = request.n_samples;
  const int64_t n_frames = request.n_frames;
  // wrap frames each stage whole at the end of its signal
  const std::vector<SequenceRange> ranges =
      batch_frame_ranges(n_signals, n_frames, request.params.pad_mode == PadMode::wrap ? 1 : n_threads);
  const auto n_ranges = static_cast<int64_t>(ranges.size());
  // wrap's long octaves may still fan out when a single thread runs the ranges, as in a
  // single call.
  const bool finish_on_threads = std::min<int64_t>(n_threads, n_ranges) < 2;
  run_items(n_ranges, n_threads, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const SequenceRange& range = ranges[static_cast<std::size_t>(r)];
      run_range(request.params, layout, samples + range.sequence * n_samples, n_samples, range.first, range.last,
                range.last == n_frames, sinks[range.sequence], finish_on_threads);
    }
  });
}

}  // namespace

void compute_cqt_batch_into(const float* samples, int64_t n_signals, const CqtPlan& request,
                            const FrameSink* sinks) {
  if (n_signals <= 0) return;
  if (n_signals == 1) {
    run_planned(samples, request, sinks[0]);
    return;
  }
  OctavePlan layout = request.layout;  // kernels attached once for the whole batch
  attach_octave_kernels(layout, request.params);
  run_batch_frames(samples, n_signals, request, layout, sinks);
}

void compute_cqt_into(const float* samples, int64_t n_samples, const CqtParams& params,
                      const FrameSink& sink) {
  run_planned(samples, plan_cqt_request(params, n_samples), sink);
}

int64_t shared_stage_floats(const CqtPlan* plans, int32_t n_plans) {
  int32_t n_stages = 1;
  for (int32_t p = 0; p < n_plans; ++p) n_stages = std::max(n_stages, plans[p].layout.n_stages);
  int64_t total = 0;
  for (int32_t st = 1; st < n_stages; ++st) total += stage_length(plans[0].n_samples, st);
  return total;
}

namespace {

// Frames per step of a range of shared frames: every member's rows of one step (12 bins of
// 256 frames, 24 KiB) stay in L2 between its product and its copy to the sink. Measured on one
// thread, six harmonics of 5 s (216 frames): 11.7 ms in steps of 64 frames, 10.3 of 128, 9.5
// of 256.
constexpr int64_t shared_chunk_frames = 256;

// Octaves of several requests that transform the same frames: those that read one stage with
// one FFT size, hop and pad (frame t of each is the same samples), whatever bins each holds.
struct SharedMember {
  int32_t plan = 0;
  const OctaveLayout* octave = nullptr;
};
struct SharedGroup {
  int32_t stage = 0;
  int32_t n_fft = 1;
  int32_t hop = 1;
  PadMode pad = PadMode::constant;
  int64_t n_frames = 0;  // the most frames any member's request has
  std::vector<SharedMember> members;
};

// Every request's octaves in groups of shared frames, from the top stage down: a stage's
// groups run one after another while it is in the cache.
std::vector<SharedGroup> group_shared_octaves(const CqtPlan* plans, const OctavePlan* layouts, int32_t n_plans) {
  std::vector<SharedGroup> groups;
  for (int32_t p = 0; p < n_plans; ++p) {
    for (const OctaveLayout& octave : layouts[p].octaves) {
      const int32_t n_fft = octave.kernel->n_fft;
      const PadMode pad = plans[p].params.pad_mode;
      auto group = std::find_if(groups.begin(), groups.end(), [&](const SharedGroup& g) {
        return g.stage == octave.stage && g.n_fft == n_fft && g.hop == octave.hop && g.pad == pad;
      });
      if (group == groups.end()) {
        groups.push_back(SharedGroup{octave.stage, n_fft, octave.hop, pad, 0, {}});
        group = groups.end() - 1;
      }
      group->members.push_back(SharedMember{p, &octave});
      group->n_frames = std::max(group->n_frames, plans[p].n_frames);
    }
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const SharedGroup& a, const SharedGroup& b) { return a.stage < b.stage; });
  return groups;
}

// What every range of shared frames reads: the requests, their groups and scales, and every
// signal's stages whole (signal i's stage s at stages[i * n_stages + s]).
struct SharedFrames {
  const CqtPlan* plans = nullptr;
  const FrameSink* sinks = nullptr;  // request p's of signal i at p * n_signals + i
  int64_t n_signals = 0;
  int32_t n_stages = 1;
  std::vector<const float*> stages;
  std::vector<int64_t> stage_lengths;
  std::vector<SharedGroup> groups;
  std::vector<std::vector<float>> bin_scales;  // per request
  int64_t n_frames = 0;                        // the most frames of any request
};

// Frames first .. last - 1 of signal i for every request (up to its own frame count), a step
// of frames at a time, each step's groups in turn: one FFT of each of a group's frames for all
// its members, then every member's kernel product on that spectrum, scaled into its sink. A
// frame reads the whole stage, as the pipeline's frames do once their samples are held, and
// is transformed by the same code, so its values are the pipeline's whatever the ranges.
void run_shared_range(const SharedFrames& shared, int64_t i, int64_t first, int64_t last) {
  FrameScratch scratch;
  AlignedBuffer scaled;
  std::vector<OctavePlanes> planes;
  std::vector<FrameTransformJob> jobs;
  std::vector<int32_t> ends;
  for (int64_t c0 = first; c0 < last; c0 += shared_chunk_frames) {
    checkpoint();
    const int64_t c1 = std::min(last, c0 + shared_chunk_frames);
    for (const SharedGroup& group : shared.groups) {
      const int64_t g1 = std::min(c1, group.n_frames);
      if (g1 <= c0) continue;
      const int64_t n = g1 - c0;
      const std::size_t n_members = group.members.size();
      if (planes.size() < n_members) planes.resize(n_members);
      jobs.assign(n_members, FrameTransformJob{});
      ends.assign(n_members, 0);
      const float* stage = shared.stages[static_cast<std::size_t>(i * shared.n_stages + group.stage)];
      const int64_t length = shared.stage_lengths[static_cast<std::size_t>(group.stage)];
      for (std::size_t m = 0; m < n_members; ++m) {
        const SharedMember& member = group.members[m];
        const OctaveKernel& kernel = *member.octave->kernel;
        FrameTransformJob& job = jobs[m];
        job.n_fft = kernel.n_fft;
        job.n_spec = kernel.n_fft / 2 + 1;
        job.hop = group.hop;
        // Local frame u is frame c0 + u of the stage.
        job.half_fft = static_cast<int32_t>(kernel.n_fft / 2 - c0 * group.hop);
        job.signal_length = static_cast<int32_t>(length);
        job.signal = stage;
        job.kernel = &kernel;
        job.row_offsets = kernel.row_offsets.data();
        job.values = kernel.values.data();
        job.columns = kernel.columns.data();
        job.planes = &planes[m];
        job.octave_frames = static_cast<int32_t>(n);
        job.pad_mode = group.pad;
        job.first_sample = 0;
        job.total_length = length;
        ends[m] = static_cast<int32_t>(std::max<int64_t>(0, std::min(g1, shared.plans[member.plan].n_frames) - c0));
        planes[m].real.resize(static_cast<std::size_t>(int64_t{kernel.n_rows} * n));
        planes[m].imag.resize(static_cast<std::size_t>(int64_t{kernel.n_rows} * n));
      }
      transform_frames_shared(jobs.data(), ends.data(), static_cast<int32_t>(n_members), 0,
                              static_cast<int32_t>(n), scratch);
      for (std::size_t m = 0; m < n_members; ++m) {
        if (ends[m] <= 0) continue;
        const SharedMember& member = group.members[m];
        write_octave_rows(shared.sinks[member.plan * shared.n_signals + i],
                          shared.bin_scales[static_cast<std::size_t>(member.plan)].data(), member.octave->lo,
                          member.octave->kernel->n_rows, planes[m].real.data(), planes[m].imag.data(), n, c0,
                          ends[m], scaled);
      }
    }
  }
}

}  // namespace

void compute_cqt_shared_into(const float* samples, int64_t n_signals, const CqtPlan* plans,
                             int32_t n_plans, const FrameSink* sinks) {
  if (n_signals <= 0 || n_plans <= 0) return;
  const int64_t n_samples = plans[0].n_samples;
  int32_t n_stages = 1;
  for (int32_t p = 0; p < n_plans; ++p) n_stages = std::max(n_stages, plans[p].layout.n_stages);
  const int32_t n_threads = std::max(1, requested_thread_count());
  bool check_finite = false;
  for (int32_t p = 0; p < n_plans; ++p) check_finite = check_finite || plans[p].params.require_finite;

  SharedFrames shared;
  shared.plans = plans;
  shared.sinks = sinks;
  shared.n_signals = n_signals;
  shared.n_stages = n_stages;
  // Every signal's stages, halved once for all the requests (stage 0 the signal itself).
  const int64_t per_signal = shared_stage_floats(plans, n_plans);
  std::vector<float> held(static_cast<std::size_t>(per_signal * n_signals));
  shared.stages.resize(static_cast<std::size_t>(n_signals * n_stages));
  for (int32_t st = 0; st < n_stages; ++st) shared.stage_lengths.push_back(stage_length(n_samples, st));
  for (int64_t i = 0; i < n_signals; ++i) {
    shared.stages[static_cast<std::size_t>(i * n_stages)] = samples + i * n_samples;
    float* at = held.data() + i * per_signal;
    for (int32_t st = 1; st < n_stages; ++st) {
      shared.stages[static_cast<std::size_t>(i * n_stages + st)] = at;
      at += shared.stage_lengths[static_cast<std::size_t>(st)];
    }
  }
  const auto stage_of = [&](int64_t i, int32_t st) {
    return shared.stages[static_cast<std::size_t>(i * n_stages + st)];
  };
  // Output range [first, last) of signal i's stage st, from its stage st - 1: the values never
  // depend on the ranges.
  const auto halve = [&](int64_t i, int32_t st, int64_t first, int64_t last) {
    PendingDecimation pending;
    pending.signal = stage_of(i, st - 1);
    pending.n_samples = shared.stage_lengths[static_cast<std::size_t>(st - 1)];
    pending.out = const_cast<float*>(stage_of(i, st));
    pending.n_outputs = shared.stage_lengths[static_cast<std::size_t>(st)];
    compute_decimation(pending, first, last);
  };
  std::vector<OctavePlan> layouts(static_cast<std::size_t>(n_plans));
  for (int32_t p = 0; p < n_plans; ++p) {
    layouts[p] = plans[p].layout;
    attach_octave_kernels(layouts[p], plans[p].params);
    shared.bin_scales.push_back(output_bin_scales(layouts[p].bank, plans[p].params, layouts[p].base_sr));
    shared.n_frames = std::max(shared.n_frames, plans[p].n_frames);
  }
  shared.groups = group_shared_octaves(plans, layouts.data(), n_plans);

  const int64_t n_frames = shared.n_frames;
  if (n_signals >= n_threads) {
    // Signals enough for every thread: each checks and halves one signal through all its
    // stages and then frames it for every request, while the signal and its stages are in its
    // cache. (Cutting the last round of signals into ranges of frames for the threads that
    // come free, which then read stages halved on another core, gained nothing measurable on
    // 15 or 32 signals of 5 s on 15 threads.)
    run_items(n_signals, n_threads, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) {
        if (check_finite) require_finite(samples + i * n_samples, 0, n_samples);
        for (int32_t st = 1; st < n_stages; ++st) halve(i, st, 0, shared.stage_lengths[static_cast<std::size_t>(st)]);
        run_shared_range(shared, i, 0, n_frames);
      }
    });
    return;
  }
  // A few long signals: the check and then a stage at a time, in ranges of every signal.
  constexpr int64_t outputs_per_range = int64_t{1} << 14;
  if (check_finite) {
    const int64_t per = (n_samples + outputs_per_range - 1) / outputs_per_range;
    run_items(n_signals * per, n_threads, [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) {
        const int64_t first = (r % per) * outputs_per_range;
        require_finite(samples + (r / per) * n_samples, first, std::min(n_samples, first + outputs_per_range));
      }
    });
  }
  for (int32_t st = 1; st < n_stages; ++st) {
    const int64_t length = shared.stage_lengths[static_cast<std::size_t>(st)];
    const int64_t per = (length + outputs_per_range - 1) / outputs_per_range;
    run_items(n_signals * per, n_threads, [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) {
        const int64_t first = (r % per) * outputs_per_range;
        halve(r / per, st, first, std::min(length, first + outputs_per_range));
      }
    });
  }
  // Then the frames of every signal in ranges of their own, as a batch of single requests
  // would cut them but in units of a whole step: a shorter step costs more per frame, and
  // these ranges pay no decimation lead-in. (3 minutes, six harmonics on 15 threads: 3 %
  // faster than in units of 96 frames.)
  int32_t frame_threads = n_threads;
  for (int32_t p = 0; p < n_plans; ++p) frame_threads = threads_within_memory(plans[p], frame_threads);
  const std::vector<SequenceRange> ranges =
      batch_frame_ranges(n_signals, n_frames, frame_threads, std::max(min_frames_per_range, shared_chunk_frames));
  run_items(static_cast<int64_t>(ranges.size()), frame_threads, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const SequenceRange& range = ranges[static_cast<std::size_t>(r)];
      run_shared_range(shared, range.sequence, range.first, range.last);
    }
  });
}

CqtResult compute_cqt(const float* samples, const CqtPlan& plan) {
  const int64_t n_frames = plan.n_frames;
  CqtResult result;
  result.n_bins = plan.params.n_bins;
  result.n_frames = static_cast<int32_t>(n_frames);  // validated to fit
  const std::size_t n_values = static_cast<std::size_t>(plan.params.n_bins) * static_cast<std::size_t>(n_frames);
  result.real.assign(n_values, 0.0f);
  result.imag.assign(n_values, 0.0f);
  FrameSink sink;
  sink.re = result.real.data();
  sink.im = result.imag.data();
  sink.stride = n_frames;
  run_planned(samples, plan, sink);
  return result;
}

CqtResult compute_cqt(const float* samples, int64_t n_samples, const CqtParams& params) {
  return compute_cqt(samples, plan_cqt_request(params, n_samples));
}

}  // namespace velmorand
