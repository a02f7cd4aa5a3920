#include "inverse/cqt_adjoint.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "chroma/magnitude.h"
#include "common/kernel_tiers.h"
#include "engine/filter_bank.h"
#include "engine/parallel_ranges.h"
#include "engine/validate.h"
#include "inverse/halfband_adjoint.h"
#include "inverse/row_spread_kernel.h"

namespace velmorand::inverse {

namespace {

// Frames per block. A block's frames are overlap-added in frame order into a segment of its
// own, and the segments into the octave's signal in block order: the sums depend on this
// fixed size only, never on how many threads computed the blocks.
constexpr int32_t frames_per_block = 64;
// Threads from 16 blocks on (some 1000 frames), each taking at least 4.
constexpr int64_t min_threaded_blocks = 16;
constexpr int64_t min_blocks_per_thread = 4;
// The carry to a stage of 2^16 samples or more goes to threads, at least 2^14 pairs each.
constexpr int64_t min_threaded_pairs = int64_t{1} << 15;
constexpr int64_t min_pairs_per_thread = int64_t{1} << 14;

// y = D* u for a stage of n_inputs samples, in fixed ranges of pairs on the pool when long.
void carry_to_stage_above(const float* u, int64_t n_inputs, float* y) {
  const int64_t n_pairs = (n_inputs + 1) / 2;
  const RangePlan ranges = plan_ranges(n_pairs, requested_thread_count(), min_threaded_pairs,
                                       min_pairs_per_thread, max_worker_threads);
  if (ranges.n_threads < 2) {
    decimate_by_two_adjoint(u, n_inputs, y);
    return;
  }
  run_ranges_on_threads(n_pairs, ranges, [&](int64_t first, int64_t last) {
    decimate_by_two_adjoint_range(u, n_inputs, y, first, last);
  });
}

// No AVX-512 build: one compiled for AVX-512 on the batch's eight lanes (256-bit vectors, 32
// registers) ran at 0.98-1.06 times the AVX2 build's speed (96 to 8184 entries per call, one
// thread); 512-bit vectors would need a sixteen-frame synthesis batch.
using SpreadFunction = void (*)(const detail::RowSpreadArgs&);
constexpr KernelTiers<SpreadFunction> spread_tiers{detail::spread_rows_portable,
                                                   VELMORAND_AVX2_BUILD(detail::spread_rows_avx2)};

// Block b's frames: frame t, centred on sample t * hop, gets the half spectrum
// Z[m] = sum over the row entries at column m of conj(value) * factor_r * c[lo + r, t],
// synthesised and added into the segment in frame order. Eight frames go through the kernel
// rows together, one per lane, as in the forward frame product's eight-frame batch.
void compute_block(const CqtAdjoint& adjoint, const float* c_re, const float* c_im, AdjointBlock& block,
                   HalfSpectrumSynthesis& synthesis, AdjointScratch& s) {
  constexpr int L = synthesis_lanes;
  static_assert(L == detail::spread_lanes, "one batch of frames per spread");
  const SpreadFunction spread_rows = spread_tiers.pick();
  const OctaveLayout& octave = adjoint.plan.octaves[static_cast<std::size_t>(block.octave)];
  const std::vector<float>& factors = adjoint.row_factors[static_cast<std::size_t>(block.octave)];
  const OctaveKernel& kernel = *octave.kernel;
  const int32_t n = kernel.n_fft;
  const int32_t hop = octave.hop;
  std::fill_n(block.segment.data(), block.segment.size(), 0.0f);
  const std::size_t row_length = static_cast<std::size_t>(adjoint.n_frames);
  const std::size_t n_lanes = static_cast<std::size_t>(n / 2 + 1) * L;
  for (int32_t t0 = block.first; t0 < block.last; t0 += L) {
    const int n_valid = std::min(L, block.last - t0);
    std::fill_n(s.z_re.begin(), n_lanes, 0.0f);
    std::fill_n(s.z_im.begin(), n_lanes, 0.0f);
    // Each row's eight lanes of c times its factor; a short batch's missing frames are zeros.
    for (int32_t r = 0; r < kernel.n_rows; ++r) {
      const std::size_t at = static_cast<std::size_t>(octave.lo + r) * row_length + static_cast<std::size_t>(t0);
      const float factor = factors[static_cast<std::size_t>(r)];
      float* a = s.lanes_re.data() + static_cast<std::size_t>(r) * L;
      float* b = s.lanes_im.data() + static_cast<std::size_t>(r) * L;
      for (int l = 0; l < L; ++l) {
        a[l] = l < n_valid ? c_re[at + l] * factor : 0.0f;
        b[l] = l < n_valid ? c_im[at + l] * factor : 0.0f;
      }
    }
    const detail::RowSpreadArgs args{kernel.row_offsets.data(), kernel.columns.data(),
                                     reinterpret_cast<const float*>(kernel.values.data()), kernel.n_rows,
                                     s.lanes_re.data(), s.lanes_im.data(), s.z_re.data(), s.z_im.data()};
    spread_rows(args);
    float* add_to[L];
    for (int l = 0; l < L; ++l) {
      add_to[l] = block.segment.data() + int64_t{std::min(t0 + l, block.last - 1) - block.first} * hop;
    }
    add_half_spectra(synthesis, s.z_re.data(), s.z_im.data(), n_valid, add_to);
  }
}

// Adds the segment's part inside the signal: the forward read samples outside as zeros.
void add_segment(const AdjointBlock& block, float* signal, int64_t length) {
  const int64_t begin = std::max<int64_t>(0, -block.start);
  const int64_t end = std::min<int64_t>(static_cast<int64_t>(block.segment.size()), length - block.start);
  const float* from = block.segment.data();
  for (int64_t j = begin; j < end; ++j) signal[block.start + j] += from[j];
}

}  // namespace

CqtAdjoint make_cqt_adjoint(const CqtParams& params, int64_t n_samples, int32_t n_bins,
                            int32_t n_frames, const float* bin_weights) {
  return make_cqt_adjoint(plan_cqt_request(params, n_samples), n_bins, n_frames, bin_weights);
}

CqtAdjoint make_cqt_adjoint(const CqtPlan& request, int32_t n_bins, int32_t n_frames,
                            const float* bin_weights) {
  const CqtParams& params = request.params;
  const int64_t n_samples = request.n_samples;
  CqtAdjoint adjoint;
  adjoint.plan = request.layout;
  const int64_t full_frames = request.n_frames;
  if (n_bins != params.n_bins) {
    throw std::invalid_argument("the coefficients have " + std::to_string(n_bins) +
                                " bins, the request n_bins " + std::to_string(params.n_bins));
  }
  if (n_frames < 0 || n_frames > full_frames) {
    throw std::invalid_argument("the coefficients have " + std::to_string(n_frames) +
                                " frames, more than the " + std::to_string(full_frames) +
                                " of the transform of " + std::to_string(n_samples) + " samples");
  }
  attach_octave_kernels(adjoint.plan, params);
  adjoint.params = params;
  adjoint.n_samples = n_samples;
  adjoint.n_bins = n_bins;
  adjoint.n_frames = n_frames;

  const std::vector<float> bin_scales = output_bin_scales(adjoint.plan.bank, params, adjoint.plan.base_sr);
  const std::size_t n_octaves = adjoint.plan.octaves.size();
  adjoint.row_factors.resize(n_octaves);
  for (std::size_t o = 0; o < n_octaves; ++o) {
    const OctaveLayout& octave = adjoint.plan.octaves[o];
    const int32_t n_fft = octave.kernel->n_fft;
    std::vector<float>& factors = adjoint.row_factors[o];
    factors.resize(static_cast<std::size_t>(octave.kernel->n_rows));
    for (int32_t r = 0; r < octave.kernel->n_rows; ++r) {
      const int32_t k = octave.lo + r;
      factors[static_cast<std::size_t>(r)] = bin_weights ? bin_scales[k] * bin_weights[k] : bin_scales[k];
    }
    adjoint.first_block.push_back(static_cast<int32_t>(adjoint.blocks.size()));
    for (int32_t t = 0; t < n_frames; t += frames_per_block) {
      AdjointBlock block;
      block.octave = static_cast<int32_t>(o);
      block.first = t;
      block.last = std::min(n_frames, t + frames_per_block);
      block.start = int64_t{t} * octave.hop - n_fft / 2;
      block.segment.resize(static_cast<std::size_t>(int64_t{block.last - block.first - 1} * octave.hop + n_fft));
      adjoint.blocks.push_back(std::move(block));
    }
  }
  adjoint.first_block.push_back(static_cast<int32_t>(adjoint.blocks.size()));
  return adjoint;
}

namespace {

// Block b of the adjoint into its segment, with s's synthesis and buffers (built on first use).
void run_block(const CqtAdjoint& adjoint, const float* re, const float* im, AdjointBlock& block,
               AdjointScratch& s) {
  const OctavePlan& plan = adjoint.plan;
  if (s.synthesis.empty()) s.synthesis.resize(plan.octaves.size());
  std::unique_ptr<HalfSpectrumSynthesis>& synthesis = s.synthesis[static_cast<std::size_t>(block.octave)];
  const int32_t n = plan.octaves[static_cast<std::size_t>(block.octave)].kernel->n_fft;
  if (!synthesis) synthesis = std::make_unique<HalfSpectrumSynthesis>(make_half_spectrum_synthesis(n));
  const std::size_t n_lanes = static_cast<std::size_t>(n / 2 + 1) * synthesis_lanes;
  if (s.z_re.size() < n_lanes) {
    s.z_re.resize(n_lanes);
    s.z_im.resize(n_lanes);
  }
  const std::size_t n_row_lanes = adjoint.row_factors[static_cast<std::size_t>(block.octave)].size() * synthesis_lanes;
  if (s.lanes_re.size() < n_row_lanes) {
    s.lanes_re.resize(n_row_lanes);
    s.lanes_im.resize(n_row_lanes);
  }
  compute_block(adjoint, re, im, block, *synthesis, s);
}

// With every block's segment computed: from the lowest octave up, carry the sum to each
// octave's stage, then add its segments; stage 0 is the caller's output itself.
void add_blocks_into(CqtAdjoint& adjoint, float* out) {
  const OctavePlan& plan = adjoint.plan;
  const int64_t n_samples = adjoint.n_samples;
  int32_t current = plan.n_stages - 1;
  const auto stage_buffer = [&](int32_t s) -> float* {
    if (s == 0) return out;
    std::vector<float>& buffer = adjoint.carry[s % 2];
    buffer.resize(static_cast<std::size_t>(stage_length(n_samples, s)));
    return buffer.data();
  };
  float* signal = stage_buffer(current);
  std::fill_n(signal, stage_length(n_samples, current), 0.0f);
  const auto carry_down = [&] {
    float* above = stage_buffer(current - 1);
    carry_to_stage_above(signal, stage_length(n_samples, current - 1), above);
    signal = above;
    --current;
  };
  for (int32_t o = static_cast<int32_t>(plan.octaves.size()) - 1; o >= 0; --o) {
    const OctaveLayout& octave = plan.octaves[static_cast<std::size_t>(o)];
    while (current > octave.stage) carry_down();
    const int64_t length = stage_length(n_samples, current);
    for (int32_t b = adjoint.first_block[o]; b < adjoint.first_block[o + 1]; ++b) {
      add_segment(adjoint.blocks[static_cast<std::size_t>(b)], signal, length);
    }
  }
  while (current > 0) carry_down();
}

}  // namespace

void apply_cqt_adjoint(CqtAdjoint& adjoint, const float* re, const float* im, float* out) {
  const int64_t n_blocks = static_cast<int64_t>(adjoint.blocks.size());
  const RangePlan ranges = n_blocks < min_threaded_blocks
                               ? RangePlan{1, n_blocks}
                               : plan_ranges(n_blocks, requested_thread_count(), min_threaded_blocks,
                                             min_blocks_per_thread, max_worker_threads);
  // Every range's scratch exists before any range runs; its contents are built by the range.
  if (adjoint.scratch.size() < static_cast<std::size_t>(ranges.n_threads)) {
    adjoint.scratch.resize(static_cast<std::size_t>(ranges.n_threads));
  }
  const auto run = [&](int64_t first, int64_t last) {
    if (first >= last) return;
    AdjointScratch& s = adjoint.scratch[static_cast<std::size_t>(first / ranges.chunk)];
    for (int64_t i = first; i < last; ++i) run_block(adjoint, re, im, adjoint.blocks[static_cast<std::size_t>(i)], s);
  };
  if (ranges.n_threads < 2) {
    run(0, n_blocks);
  } else {
    run_ranges_on_threads(n_blocks, ranges, run);
  }
  add_blocks_into(adjoint, out);
}

namespace {

// An adjoint with the split-complex copy of the coefficients it is applied to.
struct AdjointWorker {
  CqtAdjoint adjoint;
  std::vector<float> re, im, modulus;  // n_bins x n_frames each, bin-major (modulus: a weighting's)
};

std::unique_ptr<AdjointWorker> make_worker(const CqtPlan& plan, int32_t n_bins, int32_t n_frames) {
  auto worker = std::make_unique<AdjointWorker>(AdjointWorker{make_cqt_adjoint(plan, n_bins, n_frames), {}, {}, {}});
  const std::size_t n = static_cast<std::size_t>(n_bins) * static_cast<std::size_t>(n_frames);
  worker->re.resize(n);
  worker->im.resize(n);
  // Sized here, never while blocks of the signal fill their regions of it at once.
  worker->modulus.resize(n);
  return worker;
}

// The bins [k_first, k_last) x frames [t_first, t_last) of a signal's coefficients, a region
// in which a preparation fills worker.re and worker.im.
struct Region {
  int32_t k_first, k_last, t_first, t_last;
};

// The split-complex copy of the region of one set of interleaved coefficients.
void split(const float* c, int32_t n_frames, const Region& r, AdjointWorker& worker) {
  for (int32_t k = r.k_first; k < r.k_last; ++k) {
    const std::size_t row = static_cast<std::size_t>(k) * static_cast<std::size_t>(n_frames);
    for (int32_t t = r.t_first; t < r.t_last; ++t) {
      worker.re[row + t] = c[2 * (row + t)];
      worker.im[row + t] = c[2 * (row + t) + 1];
    }
  }
}

// A signal whose blocks are being computed: the adjoint that holds its segments (taken by the
// first of its blocks to run) and how many of its blocks have ended.
struct InFlight {
  std::mutex taking;  // not std::call_once, whose state is thread-local (see own_scratch)
  AdjointWorker* worker = nullptr;
  std::atomic<int32_t> n_done{0};
};

// A* of every signal's coefficients as prepare(s, region, worker) leaves them in worker.re and
// worker.im, on the threads as apply_cqt_adjoint_rows says.
//
// Several signals on several threads are claimed in order, one at a time: first whole signals,
// each taking an adjoint from those the call has made (about one per thread) and the thread's
// scratch; then, where a last round would keep only a few threads busy, the blocks of those
// last signals, each block preparing its own region of the coefficients (the octave's bins
// over the block's frames; the blocks cover each coefficient once) and computing its segment
// in the signal's adjoint, the thread that ends a signal's last block adding its segments into
// the output. The sums depend on the fixed blocks only, so every signal gets
// apply_cqt_adjoint's bits.
template <class Prepare>
void adjoint_rows(const CqtPlan& plan, int32_t n_bins, int32_t n_frames, int64_t n_signals,
                  float* out, const Prepare& prepare) {
  if (n_signals <= 0) return;
  const int64_t n_samples = plan.n_samples;
  std::vector<std::unique_ptr<AdjointWorker>> workers;
  workers.push_back(make_worker(plan, n_bins, n_frames));
  const int32_t n_threads = std::max(1, requested_thread_count());
  const CqtAdjoint& first = workers.front()->adjoint;
  const int64_t n_blocks = static_cast<int64_t>(first.blocks.size());
  const int32_t per_signal_threads =
      n_blocks < min_threaded_blocks
          ? 1
          : plan_ranges(n_blocks, n_threads, min_threaded_blocks, min_blocks_per_thread, max_worker_threads).n_threads;
  // Signals that spread over every thread alone go one after another, each as
  // apply_cqt_adjoint spreads it (its carries on threads too), when they are few or when an
  // adjoint per thread would hold more than the gradient itself: a batch of long signals keeps
  // the memory of one adjoint.
  bool one_by_one = n_signals == 1 || n_threads == 1 || n_blocks == 0;
  if (!one_by_one && per_signal_threads >= n_threads) {
    double worker_floats = 3.0 * n_bins * n_frames + 0.75 * static_cast<double>(n_samples);  // coefficients, carries
    for (const AdjointBlock& block : first.blocks) worker_floats += static_cast<double>(block.segment.size());
    const double n_workers = std::min(n_threads, max_worker_threads);
    one_by_one = n_signals < n_threads || n_workers * worker_floats > static_cast<double>(n_signals) * n_samples;
  }
  if (one_by_one) {
    AdjointWorker& worker = *workers.front();
    for (int64_t s = 0; s < n_signals; ++s) {
      prepare(s, Region{0, n_bins, 0, n_frames}, worker);
      apply_cqt_adjoint(worker.adjoint, worker.re.data(), worker.im.data(), out + s * n_samples);
    }
    return;
  }
  // Each block's bins: its octave's kernel rows.
  std::vector<Region> regions(static_cast<std::size_t>(n_blocks));
  for (std::size_t b = 0; b < regions.size(); ++b) {
    const AdjointBlock& block = first.blocks[b];
    const OctaveLayout& octave = first.plan.octaves[static_cast<std::size_t>(block.octave)];
    regions[b] = Region{octave.lo, octave.lo + octave.kernel->n_rows, block.first, block.last};
  }
  std::mutex lock;  // over idle, workers and scratches
  std::vector<AdjointWorker*> idle{workers.front().get()};
  // The scratch of each thread that ran an item, so that its synthesis buffers stay in that
  // thread's cache. (No thread_local: the module's engine lives in the static TLS block, which
  // has no room to spare.)
  std::vector<std::pair<std::thread::id, std::unique_ptr<AdjointScratch>>> scratches;
  const auto take_worker = [&]() -> AdjointWorker* {
    {
      const std::lock_guard<std::mutex> hold(lock);
      if (!idle.empty()) {
        AdjointWorker* worker = idle.back();
        idle.pop_back();
        return worker;
      }
    }
    std::unique_ptr<AdjointWorker> made = make_worker(plan, n_bins, n_frames);
    const std::lock_guard<std::mutex> hold(lock);
    workers.push_back(std::move(made));
    return workers.back().get();
  };
  // Whole signals while they fill rounds of every runner; the few left over (a quarter of the
  // runners at most) as blocks, so that the batch does not end on a round of a few threads.
  // More are better left whole: a signal spread over many threads moves its segments between
  // their caches, which cost more than the round saves.
  const int32_t n_runners = std::min(n_threads, max_worker_threads);
  const int64_t n_left = n_signals % n_runners;
  const int64_t n_split = n_signals >= n_runners && 4 * n_left <= n_runners ? n_left : 0;
  const int64_t n_whole = n_signals - n_split;
  const std::unique_ptr<InFlight[]> signals(new InFlight[static_cast<std::size_t>(n_split)]);
  const int64_t n_items = n_whole + n_split * n_blocks;
  const auto own_scratch = [&]() -> AdjointScratch& {
    const std::thread::id me = std::this_thread::get_id();
    {
      const std::lock_guard<std::mutex> hold(lock);
      for (const auto& [thread, scratch] : scratches) {
        if (thread == me) return *scratch;
      }
    }
    std::unique_ptr<AdjointScratch> made = std::make_unique<AdjointScratch>();
    const std::lock_guard<std::mutex> hold(lock);
    scratches.emplace_back(me, std::move(made));
    return *scratches.back().second;
  };
  run_claimed_ranges(n_items, 1, n_runners, [&](int64_t item, int64_t) {
    AdjointScratch* scratch = &own_scratch();
    if (item < n_whole) {
      AdjointWorker& worker = *take_worker();
      prepare(item, Region{0, n_bins, 0, n_frames}, worker);
      for (AdjointBlock& block : worker.adjoint.blocks) run_block(worker.adjoint, worker.re.data(), worker.im.data(), block, *scratch);
      add_blocks_into(worker.adjoint, out + item * n_samples);
      const std::lock_guard<std::mutex> hold(lock);
      idle.push_back(&worker);
      return;
    }
    const int64_t j = item - n_whole;
    const int64_t s = n_whole + j / n_blocks;
    const auto b = static_cast<std::size_t>(j % n_blocks);
    InFlight& signal = signals[static_cast<std::size_t>(s - n_whole)];
    AdjointWorker* taken = nullptr;
    {
      const std::lock_guard<std::mutex> hold(signal.taking);
      if (!signal.worker) signal.worker = take_worker();
      taken = signal.worker;
    }
    AdjointWorker& worker = *taken;
    prepare(s, regions[b], worker);
    run_block(worker.adjoint, worker.re.data(), worker.im.data(), worker.adjoint.blocks[b], *scratch);
    if (signal.n_done.fetch_add(1, std::memory_order_acq_rel) + 1 == n_blocks) {
      add_blocks_into(worker.adjoint, out + s * n_samples);
      const std::lock_guard<std::mutex> hold(lock);
      idle.push_back(&worker);
    }
  });
}

// g as the float it is used as: a double rounded to nearest, as NumPy's conversion rounds it.
inline float gradient_at(const ModulusGradient& grad, int64_t at) {
  return grad.is_double ? static_cast<float>(static_cast<const double*>(grad.values)[at])
                        : static_cast<const float*>(grad.values)[at];
}

// The region of signal s's coefficients times w = g / |c| (0 where |c| is not above 0), in
// place. The product is the complex one with w + 0i, (re w - im 0, re 0 + im w), not (re w,
// im w): the two differ in the sign of some zeros, and this one is what the weighting has
// always computed (NumPy's complex product of the coefficients and the real weights).
void weigh_by_modulus_gradient(const ModulusGradient& grad, int64_t s, int32_t n_frames, const Region& r,
                               AdjointWorker& worker) {
  constexpr float zero = 0.0f;
  const int32_t n = r.t_last - r.t_first;
  for (int32_t k = r.k_first; k < r.k_last; ++k) {
    const int64_t row = s * grad.signal_stride + int64_t{k} * grad.bin_stride;
    const std::size_t first = static_cast<std::size_t>(k) * static_cast<std::size_t>(n_frames) + r.t_first;
    float* re = worker.re.data() + first;
    float* im = worker.im.data() + first;
    float* m = worker.modulus.data() + first;
    complex_magnitude(re, im, m, n);
    for (int32_t i = 0; i < n; ++i) {
      const int64_t t = r.t_first + i;
      const float w = m[i] > 0.0f ? gradient_at(grad, row + t * grad.frame_stride) / m[i] : 0.0f;
      const float a = re[i], b = im[i];
      re[i] = a * w - b * zero;
      im[i] = a * zero + b * w;
    }
  }
}

}  // namespace

void apply_cqt_adjoint_rows(const CqtPlan& plan, int32_t n_bins, int32_t n_frames,
                            int64_t n_signals, const float* c, float* out) {
  const int64_t per_set = 2 * int64_t{n_bins} * n_frames;
  adjoint_rows(plan, n_bins, n_frames, n_signals, out, [&](int64_t s, const Region& r, AdjointWorker& worker) {
    split(c + s * per_set, n_frames, r, worker);
  });
}

void apply_cqt_modulus_adjoint_rows(const CqtPlan& plan, int32_t n_bins, int32_t n_frames,
                                    int64_t n_signals, const float* c, const ModulusGradient& grad,
                                    float* out) {
  const int64_t per_set = 2 * int64_t{n_bins} * n_frames;
  adjoint_rows(plan, n_bins, n_frames, n_signals, out, [&](int64_t s, const Region& r, AdjointWorker& worker) {
    split(c + s * per_set, n_frames, r, worker);
    weigh_by_modulus_gradient(grad, s, n_frames, r, worker);
  });
}

std::vector<float> compute_cqt_adjoint(const CoefficientView& c, const CqtParams& params,
                                       int64_t n_samples, const float* bin_weights) {
  CqtAdjoint adjoint = make_cqt_adjoint(params, n_samples, c.n_bins, c.n_frames, bin_weights);
  std::vector<float> out(static_cast<std::size_t>(n_samples));
  apply_cqt_adjoint(adjoint, c.re, c.im, out.data());
  return out;
}

}  // namespace velmorand::inverse
