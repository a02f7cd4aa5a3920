// Where the time of one constant-Q transform goes: each stage of compute_cqt timed on its own,
// by calling the engine's stage functions directly on data of the sizes the pipeline gives
// them (the engine itself is not instrumented), set beside the whole compute_cqt and
// compute_cqt_magnitude calls.
//
//   cqt_stages_bench [--seconds S] [--sr HZ] [--hop N] [--bins N] [--bins-per-octave N] [--reps N]
//                    [--simd portable|avx2|avx512]
//
// Stages: design and kernel lookups; the result's zero-filled planes; decimate_by_two (early and
// between octaves); the real batch FFT over every frame of every octave, in the batches
// transform_frames uses (fft_real_batch_wide_into_work's sixteen frames on AVX-512 up to n_fft
// 4096, else fft_real_batch's eight); transform_frames on one
// thread (FFT plus kernel product: the product is the difference); dispatch_frames with the
// threads VELMORAND_THREADS or the hardware allow; the copy of each octave's rows into the
// result; the 1/sqrt(length) scaling; complex_magnitude. Each figure is the median of --reps.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "chroma/magnitude.h"
#include "common/aligned_buffer.h"
#include "common/cpu_dispatch.h"
#include "engine/cqt.h"
#include "engine/decimate.h"
#include "engine/filter_bank.h"
#include "engine/frame_dispatch.h"
#include "engine/frame_transform.h"
#include "engine/kernel_cache.h"
#include "engine/octave_plan.h"
#include "fft/fft_ops.h"
#include "fft/fft_setup.h"
#include "../tests/support/decimation_reference.h"

namespace velmorand {

using test_support::DecimationState;
using test_support::decimate_by_two;

namespace {

struct Options {
  double seconds = 180.0;
  double sr = 22050.0;
  int32_t hop = 512;
  int32_t n_bins = 84;
  int32_t bins_per_octave = 12;
  int reps = 7;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value after " + flag);
    const char* value = argv[++i];
    if (flag == "--seconds") {
      options.seconds = std::atof(value);
    } else if (flag == "--sr") {
      options.sr = std::atof(value);
    } else if (flag == "--hop") {
      options.hop = std::atoi(value);
    } else if (flag == "--bins") {
      options.n_bins = std::atoi(value);
    } else if (flag == "--bins-per-octave") {
      options.bins_per_octave = std::atoi(value);
    } else if (flag == "--reps") {
      options.reps = std::max(1, std::atoi(value));
    } else if (flag == "--simd") {
      bool known = false;
      for (SimdPath path : {SimdPath::portable, SimdPath::avx2, SimdPath::avx512}) {
        if (std::strcmp(value, simd_path_name(path)) == 0) {
          detail::force_simd_path(path);  // throws for a path this machine cannot run
          known = true;
        }
      }
      if (!known) throw std::invalid_argument(std::string("unknown SIMD path ") + value);
    } else {
      throw std::invalid_argument("unknown option " + flag);
    }
  }
  return options;
}

// Median seconds of reps runs of body.
double median_seconds(int reps, const std::function<void()>& body) {
  std::vector<double> seconds;
  for (int r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    body();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(seconds.begin(), seconds.begin() + reps / 2, seconds.end());
  return seconds[static_cast<std::size_t>(reps / 2)];
}

// What the pipeline holds for one octave, rebuilt here from the same public functions.
struct Octave {
  int32_t lo = 0;
  int32_t n_rows = 0;
  double rate = 0;
  int32_t hop = 0;
  int32_t frames = 0;
  std::shared_ptr<const OctaveKernel> kernel;
  std::vector<float> signal;  // the octave's (decimated) input
  bool decimate_after = false;
};

struct Layout {
  FilterBank bank;
  int32_t n_early = 0;
  int32_t n_frames = 0;
  double base_sr = 0;
  std::vector<Octave> octaves;
  double kernel_build_seconds = 0;  // the first lookups, which build kernels and FFT setups
};

std::shared_ptr<const OctaveKernel> lookup_kernel(const CqtParams& params, const FilterBank& bank,
                                                  const Octave& octave, double base_sr) {
  return request_octave_kernel(bank, params, octave.lo, octave.lo + octave.n_rows, octave.rate,
                               base_sr);
}

// The stages the pipeline would run, from the request's octave plan, with every octave's
// whole signal kept so that each stage can be timed on its own.
Layout lay_out(const CqtParams& params, const std::vector<float>& samples) {
  Layout layout;
  const OctavePlan plan = plan_octaves(params);
  layout.bank = plan.bank;
  layout.n_early = plan.n_early;
  layout.base_sr = plan.base_sr;
  layout.n_frames = static_cast<int32_t>(plan_frame_count(plan, static_cast<int64_t>(samples.size())));

  DecimationState state;
  state.signal = samples.data();
  state.length = static_cast<int32_t>(samples.size());
  for (int32_t i = 0; i < plan.n_early; ++i) decimate_by_two(state);
  for (std::size_t o = 0; o < plan.octaves.size(); ++o) {
    const OctaveLayout& at = plan.octaves[o];
    Octave octave;
    octave.lo = at.lo;
    octave.n_rows = at.hi - at.lo;
    octave.rate = at.sr;
    octave.hop = at.hop;
    octave.frames = state.length / at.hop + 1;
    octave.signal.assign(state.signal, state.signal + state.length);
    const auto build_start = std::chrono::steady_clock::now();
    octave.kernel = lookup_kernel(params, layout.bank, octave, layout.base_sr);
    layout.kernel_build_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - build_start).count();
    octave.decimate_after = o + 1 < plan.octaves.size() && plan.octaves[o + 1].stage > at.stage;
    if (octave.decimate_after) decimate_by_two(state);
    layout.octaves.push_back(std::move(octave));
  }
  return layout;
}

FrameTransformJob job_for(const Octave& octave, OctavePlanes& planes) {
  const std::size_t n_plane =
      static_cast<std::size_t>(octave.n_rows) * static_cast<std::size_t>(octave.frames);
  planes.real.resize(n_plane);
  planes.imag.resize(n_plane);
  FrameTransformJob job;
  job.n_fft = octave.kernel->n_fft;
  job.n_spec = octave.kernel->n_fft / 2 + 1;
  job.hop = octave.hop;
  job.half_fft = octave.kernel->n_fft / 2;
  job.signal_length = static_cast<int32_t>(octave.signal.size());
  job.signal = octave.signal.data();
  job.kernel = octave.kernel.get();
  job.row_offsets = octave.kernel->row_offsets.data();
  job.values = octave.kernel->values.data();
  job.columns = octave.kernel->columns.data();
  job.planes = &planes;
  job.octave_frames = octave.frames;
  return job;
}

// The FFT alone: every frame of the octave through the real batch, as many at a time as
// transform_frames takes on this path, framed from a zero-padded copy so that edge frames
// cost what inner ones do.
struct FftStage {
  const fft::FftSetup* setup = nullptr;
  AlignedBuffer padded, spec_re, spec_im, work;
  int32_t n_fft = 1;
  int32_t hop = 1;
  int32_t frames = 0;
  int32_t batch = fft::frame_batch;
  fft::BinRange bins;  // the kernel's columns, as transform_frames prunes the spectrum to them

  explicit FftStage(const Octave& octave) {
    n_fft = octave.kernel->n_fft;
    const auto& columns = octave.kernel->columns;
    if (!columns.empty()) {
      const auto [low, high] = std::minmax_element(columns.begin(), columns.end());
      bins = fft::BinRange{*low, *high + 1};
    }
    hop = octave.hop;
    frames = octave.frames;
    setup = &fft::get_fft_setup(fft::ceil_log2(n_fft));
    const std::size_t length = octave.signal.size();
    padded.assign_zeros(length + static_cast<std::size_t>(2 * n_fft + hop));
    std::copy(octave.signal.begin(), octave.signal.end(), padded.data() + n_fft);
    batch = frame_batch_width(n_fft);
    const std::size_t n_spec = static_cast<std::size_t>(n_fft / 2 + 1) * static_cast<std::size_t>(batch);
    spec_re.assign_zeros(n_spec);
    spec_im.assign_zeros(n_spec);
    work.assign_zeros(batch == fft::frame_batch ? fft::fft_real_batch_work_size(*setup)
                                                : fft::fft_real_batch_wide_work_size(*setup));
  }

  // With whole, every bin of the spectrum (what the pruning saves is the difference).
  void run(bool whole = false) {
    const fft::BinRange kept = whole ? fft::BinRange{} : bins;
    const float* frames_of_batch[fft::frame_batch_wide];
    for (int32_t t0 = 0; t0 < frames; t0 += batch) {
      for (int b = 0; b < batch; ++b) {
        const int32_t t = std::min(t0 + b, frames - 1);
        frames_of_batch[b] = padded.data() + n_fft + static_cast<std::ptrdiff_t>(t) * hop - n_fft / 2;
      }
      if (batch == fft::frame_batch) {
        fft::fft_real_batch(*setup, frames_of_batch, spec_re.data(), spec_im.data(), work.data(), kept);
      } else {  // as transform_frames does it, the spectrum left in the work area
        fft::fft_real_batch_wide_into_work(*setup, frames_of_batch, work.data(), kept);
      }
    }
  }
};

struct OctaveTimes {
  double decimate = 0, fft = 0, fft_whole = 0, transform = 0, dispatched = 0, copy_out = 0;
};

double ms(double seconds) { return seconds * 1000.0; }

int run(const Options& options) {
  CqtParams params;
  params.sr = options.sr;
  params.hop = options.hop;
  params.n_bins = options.n_bins;
  params.bins_per_octave = options.bins_per_octave;

  std::vector<float> samples(static_cast<std::size_t>(std::llround(options.seconds * options.sr)));
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  for (float& s : samples) s = noise(random);
  const int64_t n_samples = static_cast<int64_t>(samples.size());

  // Kernels and FFT setups are built here, once, as a process's first call would build them.
  const Layout layout = lay_out(params, samples);
  const int reps = options.reps;
  std::printf(
      "cqt_stages_bench: %.0f s at %.0f Hz (%lld samples), hop %d, %d bins, %d per octave; %d "
      "threads requested, SIMD path %s; medians of %d runs\n\n",
      options.seconds, options.sr, static_cast<long long>(n_samples), options.hop, options.n_bins,
      options.bins_per_octave, requested_thread_count(), simd_path_name(active_simd_path()), reps);

  const double whole_cqt = median_seconds(reps, [&] {
    CqtResult result = compute_cqt(samples.data(), n_samples, params);
    if (result.n_frames != layout.n_frames) throw std::logic_error("frame count differs");
  });
  const double whole_magnitude = median_seconds(reps, [&] {
    FloatMatrix result = compute_cqt_magnitude(samples.data(), n_samples, params);
    if (result.cols != layout.n_frames) throw std::logic_error("frame count differs");
  });

  const double design = median_seconds(reps, [&] {
    FilterBank bank = design_filter_bank(params);
    for (const Octave& octave : layout.octaves) lookup_kernel(params, bank, octave, layout.base_sr);
  });
  const std::size_t n_result = static_cast<std::size_t>(params.n_bins) * static_cast<std::size_t>(layout.n_frames);
  const double zero_fill = median_seconds(reps, [&] {
    std::vector<float> real, imag;
    real.assign(n_result, 0.0f);
    imag.assign(n_result, 0.0f);
  });
  // The whole chain on one state, as one call runs it: later halvings reuse the scratch and
  // output storage of earlier ones. The per-octave column below uses a fresh state each.
  const double decimation = median_seconds(reps, [&] {
    DecimationState state;
    state.signal = samples.data();
    state.length = static_cast<int32_t>(n_samples);
    for (int32_t i = 0; i < layout.n_early; ++i) decimate_by_two(state);
    for (const Octave& octave : layout.octaves) {
      if (octave.decimate_after) decimate_by_two(state);
    }
  });

  std::vector<OctaveTimes> times(layout.octaves.size());
  std::vector<float> result_real(n_result), result_imag(n_result);
  OctavePlanes planes;
  for (std::size_t o = 0; o < layout.octaves.size(); ++o) {
    const Octave& octave = layout.octaves[o];
    OctaveTimes& t = times[o];
    if (octave.decimate_after) {
      // The halving that makes the next octave's signal from this one.
      t.decimate = median_seconds(reps, [&] {
        DecimationState state;
        state.signal = octave.signal.data();
        state.length = static_cast<int32_t>(octave.signal.size());
        decimate_by_two(state);
      });
    }
    FftStage fft_stage(octave);
    t.fft = median_seconds(reps, [&] { fft_stage.run(); });
    t.fft_whole = median_seconds(reps, [&] { fft_stage.run(true); });
    const FrameTransformJob job = job_for(octave, planes);
    t.transform = median_seconds(reps, [&] { transform_frames(job, 0, octave.frames); });
    t.dispatched = median_seconds(reps, [&] { dispatch_frames(job); });
    const std::size_t row = static_cast<std::size_t>(layout.n_frames);
    t.copy_out = median_seconds(reps, [&] {
      for (int32_t r = 0; r < octave.n_rows; ++r) {
        const std::size_t from = static_cast<std::size_t>(r) * static_cast<std::size_t>(octave.frames);
        const std::size_t to = static_cast<std::size_t>(octave.lo + r) * row;
        std::memcpy(result_real.data() + to, planes.real.data() + from, row * sizeof(float));
        std::memcpy(result_imag.data() + to, planes.imag.data() + from, row * sizeof(float));
      }
    });
  }

  const std::vector<double> lengths = filter_lengths(layout.bank.freqs.data(), layout.bank.alphas.data(),
                                                     params.n_bins, layout.base_sr, params.filter_scale);
  const double scaling = median_seconds(reps, [&] {
    for (int32_t k = 0; k < params.n_bins; ++k) {
      const float scale = static_cast<float>(1.0 / std::sqrt(lengths[static_cast<std::size_t>(k)]));
      float* re = result_real.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(layout.n_frames);
      float* im = result_imag.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(layout.n_frames);
      for (int32_t f = 0; f < layout.n_frames; ++f) {
        re[f] = re[f] * scale;
        im[f] = im[f] * scale;
      }
    }
  });
  std::vector<float> magnitudes(n_result);
  const double magnitude = median_seconds(reps, [&] {
    complex_magnitude(result_real.data(), result_imag.data(), magnitudes.data(), static_cast<int64_t>(n_result));
  });

  std::printf("%-6s %8s %4s %7s %6s %4s %7s %10s %9s %12s %13s %11s %9s\n", "octave", "rate Hz", "hop",
              "frames", "n_fft", "rows", "entries", "decimate", "fft (1t)", "transf. (1t)",
              "product (1t)", "dispatched", "copy-out");
  OctaveTimes total;
  for (std::size_t o = 0; o < layout.octaves.size(); ++o) {
    const Octave& octave = layout.octaves[o];
    const OctaveTimes& t = times[o];
    std::printf("%-6zu %8.1f %4d %7d %6d %4d %7zu %10.3f %9.3f %12.3f %13.3f %11.3f %9.3f\n", o, octave.rate,
                octave.hop, octave.frames, octave.kernel->n_fft, octave.n_rows,
                octave.kernel->values.size(), ms(t.decimate), ms(t.fft), ms(t.transform),
                ms(t.transform - t.fft), ms(t.dispatched), ms(t.copy_out));
    total.decimate += t.decimate;
    total.fft += t.fft;
    total.fft_whole += t.fft_whole;
    total.transform += t.transform;
    total.dispatched += t.dispatched;
    total.copy_out += t.copy_out;
  }
  const double staged = design + zero_fill + decimation + total.dispatched + total.copy_out + scaling;
  std::printf("\n%-58s %10s %8s\n", "stage (ms)", "ms", "share");
  const auto line = [&](const char* name, double seconds) {
    std::printf("%-58s %10.3f %7.1f%%\n", name, ms(seconds), 100.0 * seconds / whole_magnitude);
  };
  line("design and kernel lookups (cached)", design);
  line("result planes, zero-filled", zero_fill);
  line("decimation, early and between octaves (one chain)", decimation);
  line(fft::fft_real_batch_wide_native() ? "FFT, real batch (16 frames up to n 4096), 1 thread"
                                          : "FFT, fft_real_batch (8 frames), 1 thread",
       total.fft);
  line("FFT of every bin, not pruned to the kernels' columns", total.fft_whole);
  line("kernel product and framing, 1 thread (transform - FFT)", total.transform - total.fft);
  line("frame transform, 1 thread (transform_frames)", total.transform);
  line("frame transform, dispatched (dispatch_frames)", total.dispatched);
  line("copy-out of octave rows", total.copy_out);
  line("scaling by 1/sqrt(length)", scaling);
  line("magnitude (complex_magnitude)", magnitude);
  line("sum of stages, dispatched transform, no magnitude", staged);
  line("compute_cqt", whole_cqt);
  line("sum of stages with magnitude", staged + magnitude);
  line("compute_cqt_magnitude (100 %)", whole_magnitude);
  line("kernel builds, a process's first call only (not in 100 %)", layout.kernel_build_seconds);
  return 0;
}

}  // namespace
}  // namespace velmorand

int main(int argc, char** argv) {
  try {
    return velmorand::run(velmorand::parse_options(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cqt_stages_bench: %s\n", error.what());
    return 1;
  }
}
