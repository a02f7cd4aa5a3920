#include "approx/pseudo_cqt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "approx/pseudo_batch.h"
#include "chroma/magnitude.h"
#include "common/aligned_buffer.h"
#include "common/kernel_tiers.h"
#include "engine/filter_bank.h"
#include "engine/frame_transform.h"
#include "engine/kernel_cache.h"
#include "engine/octave_kernel.h"
#include "engine/parallel_ranges.h"
#include "engine/validate.h"
#include "fft/fft_ops.h"
#include "fft/fft_setup.h"

namespace velmorand::approx {
namespace {

static_assert(fft::frame_batch == detail::pseudo_lanes && fft::frame_batch_wide == detail::pseudo_lanes_wide,
              "one FFT batch fills the batch arithmetic's lanes");

using BatchFunction = void (*)(const detail::PseudoBatchArgs&);

// The eight-frame batch's builds. The AVX-512 one is the AVX2 loop with thirty-two registers:
// with 84 or 168 bins from C1 (frames past fft::max_wide_batch_n) the whole call ran 1.07-1.14 times as
// fast on the AVX-512 path as on the AVX2 one.
constexpr KernelTiers<BatchFunction> batch_tiers{
    detail::pseudo_batch_portable, VELMORAND_AVX2_BUILD(detail::pseudo_batch_avx2),
    VELMORAND_AVX512_BUILD(detail::pseudo_batch_avx512)};

// On AVX-512 the FFT's sixteen-frame batch and the sixteen-lane arithmetic take frames up to
// fft::max_wide_batch_n samples: on a minute at 22050 Hz (36 bins from 262, 523 or 1046 Hz,
// hop 128 or 512, one thread) the call ran 1.20-1.39 times as fast as on the eight-frame
// AVX-512 builds. The limit was measured on the FFT alone, not on this transform past it.

struct BatchKernels {
  int32_t lanes;  // frames per batch
  bool wide;      // through fft_real_batch_wide
  BatchFunction batch;
};

BatchKernels choose_kernels([[maybe_unused]] int32_t n_fft) {
#if defined(VELMORAND_HAVE_AVX512_PATH)
  if (n_fft <= fft::max_wide_batch_n && fft::fft_real_batch_wide_native()) {
    return BatchKernels{fft::frame_batch_wide, true, detail::pseudo_batch_wide_avx512};
  }
#endif
  return BatchKernels{fft::frame_batch, false, batch_tiers.pick()};
}
// Frames go to worker threads from 64 of them, at least 32 each: a frame of the pseudo
// transform is one FFT of up to 2^15 points, tens of microseconds.
constexpr int64_t min_threaded_frames = 64;
constexpr int64_t min_frames_per_thread = 32;

// The signal position that sample i (possibly outside [0, n)) reads under mode, or -1 for a
// zero. Needs n >= 1.
int64_t padded_index(int64_t i, int64_t n, PadMode mode) {
  return i >= 0 && i < n ? i : pad_source(i, n, mode);
}

// Frame samples [start, start + n_fft) of the signal, padded as mode says, into frame.
void build_edge_frame(const float* samples, int64_t n, int64_t start, int32_t n_fft, PadMode mode,
                      float* frame) {
  for (int32_t j = 0; j < n_fft; ++j) {
    const int64_t k = n > 0 ? padded_index(start + j, n, mode) : -1;
    frame[j] = k < 0 ? 0.0f : samples[k];
  }
}

// The magnitudes of one kernel's rows [first_row, n_rows), in compressed-row form.
struct MagnitudeKernel {
  int32_t n_fft = 0;
  std::vector<int32_t> row_offsets;
  std::vector<int32_t> columns;
  std::vector<float> values;
};

MagnitudeKernel magnitude_kernel(const OctaveKernel& kernel, int32_t first_row) {
  MagnitudeKernel out;
  out.n_fft = kernel.n_fft;
  out.row_offsets.push_back(0);
  for (int32_t r = first_row; r < kernel.n_rows; ++r) {
    for (int32_t e = kernel.row_offsets[r]; e < kernel.row_offsets[r + 1]; ++e) {
      out.columns.push_back(kernel.columns[e]);
      out.values.push_back(std::abs(kernel.values[e]));
    }
    out.row_offsets.push_back(static_cast<int32_t>(out.columns.size()));
  }
  return out;
}

// The kernel of bins [lo, hi) of bank at the input rate, at an FFT size of at least
// min_n_fft. When the filters alone need a smaller size, the kernel is built with one more row
// below them whose filter is long enough to raise the size; that row is dropped again. Its
// frequency lies more than an octave below the others, which no octave of the exact transform
// spans, and depends on the size irrationally, so its cache key is never another request's.
MagnitudeKernel pseudo_kernel(const FilterBank& bank, const CqtParams& params, int32_t lo, int32_t hi,
                              int32_t min_n_fft) {
  const int32_t n_rows = hi - lo;
  const std::vector<double> lengths = request_filter_lengths(bank, params, lo, n_rows, params.sr);
  const double longest = *std::max_element(lengths.begin(), lengths.end());
  const int32_t own_n_fft = int32_t{1} << kernel_log2_fft_size(longest);
  if (own_n_fft >= min_n_fft) {
    return magnitude_kernel(*request_octave_kernel(bank, params, lo, hi, params.sr, params.sr), 0);
  }
  FilterBank widened;
  const int32_t log2n = fft::ceil_log2(min_n_fft);
  const double f = bank.freqs[lo] * std::exp2(-1.0 - log2n * 0.3183098861837907);
  // A filter of three quarters of the size: L = filter_scale * sr / (f * alpha).
  const double alpha = params.filter_scale * params.sr / (f * (0.75 * min_n_fft));
  widened.freqs.push_back(f);
  widened.alphas.push_back(alpha);
  widened.freqs.insert(widened.freqs.end(), bank.freqs.begin() + lo, bank.freqs.begin() + hi);
  widened.alphas.insert(widened.alphas.end(), bank.alphas.begin() + lo, bank.alphas.begin() + hi);
  const std::shared_ptr<const OctaveKernel> held =
      request_octave_kernel(widened, params, 0, n_rows + 1, params.sr, params.sr);
  const OctaveKernel& kernel = *held;
  if (kernel.n_fft != min_n_fft) throw std::logic_error("pseudo CQT kernel has the wrong FFT size");
  return magnitude_kernel(kernel, 1);
}

// Pseudo magnitudes of bins [lo, hi) of bank into rows of out (n_frames columns), scaled as
// the header says; returns the FFT size.
int32_t pseudo_rows(const float* samples, int64_t n_samples, const FilterBank& bank, const CqtParams& params,
                 int32_t lo, int32_t hi, int32_t n_frames, float* out) {
  const int64_t twice_hop = 2 * int64_t{params.hop};
  if (twice_hop > (int64_t{1} << 30)) throw_bad_parameter("hop_length", "at most 2^29", int64_t{params.hop});
  const int32_t min_n_fft = int32_t{1} << fft::ceil_log2(twice_hop);
  const MagnitudeKernel kernel = pseudo_kernel(bank, params, lo, hi, min_n_fft);
  const int32_t n = kernel.n_fft;
  const int32_t n_rows = hi - lo;
  const fft::FftSetup& setup = fft::get_fft_setup(fft::ceil_log2(n));
  const int32_t n_half = n / 2 + 1;

  // Only the spectrum bins some filter reads are needed (a low fmin leaves most of a long
  // FFT's upper bins unread).
  std::vector<int32_t> used(kernel.columns);
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());

  const BatchKernels kernels = choose_kernels(n);
  const int32_t lanes = kernels.lanes;
  const auto run = [&](int64_t first, int64_t last) {
    AlignedBuffer spec_re(static_cast<std::size_t>(n_half) * lanes), spec_im(static_cast<std::size_t>(n_half) * lanes);
    AlignedBuffer work(kernels.wide ? fft::fft_real_batch_wide_work_size(setup) : fft::fft_real_batch_work_size(setup));
    // Lane-interleaved like the spectra, so that each step below works on the frames
    // of a batch at once, in vector registers.
    AlignedBuffer magnitude(static_cast<std::size_t>(n_half) * lanes);
    // Frames that reach past either end are built here; the others are read in place.
    AlignedBuffer edge(static_cast<std::size_t>(n) * lanes);
    const float* frames[fft::frame_batch_wide];
    detail::PseudoBatchArgs args;
    args.spec_re = spec_re.data();
    args.spec_im = spec_im.data();
    args.n_half = n_half;
    args.used = used.data();
    args.n_used = static_cast<int32_t>(used.size());
    args.magnitude = magnitude.data();
    args.row_offsets = kernel.row_offsets.data();
    args.columns = kernel.columns.data();
    args.values = kernel.values.data();
    args.n_rows = n_rows;
    args.row_stride = n_frames;
    for (int64_t t0 = first; t0 < last; t0 += lanes) {
      const int32_t n_lanes = static_cast<int32_t>(std::min<int64_t>(lanes, last - t0));
      for (int32_t b = 0; b < lanes; ++b) {
        if (b >= n_lanes) {
          frames[b] = frames[0];
          continue;
        }
        const int64_t start = (t0 + b) * params.hop - n / 2;
        if (start >= 0 && start + n <= n_samples) {
          frames[b] = samples + start;
        } else {
          float* frame = edge.data() + static_cast<std::size_t>(b) * n;
          build_edge_frame(samples, n_samples, start, n, params.pad_mode, frame);
          frames[b] = frame;
        }
      }
      if (kernels.wide) {
        fft::fft_real_batch_wide(setup, frames, spec_re.data(), spec_im.data(), work.data());
      } else {
        fft::fft_real_batch(setup, frames, spec_re.data(), spec_im.data(), work.data());
      }
      args.out = out + t0;
      args.n_valid_lanes = n_lanes;
      kernels.batch(args);
    }
  };
  const RangePlan plan = plan_ranges(n_frames, requested_thread_count(), min_threaded_frames,
                                     min_frames_per_thread, max_worker_threads);
  if (plan.n_threads < 2) {
    run(0, n_frames);
  } else {
    run_ranges_on_threads(n_frames, plan, run);
  }
  // Scaled, the rows are divided by sqrt(n_fft) (the pseudo transform's orthonormal FFT
  // scale); unscaled, multiplied by sqrt(L_k / n_fft), so that unscaled / scaled = sqrt(L_k)
  // as for the exact transform.
  const std::vector<double> lengths = request_filter_lengths(bank, params, lo, n_rows, params.sr);
  for (int32_t r = 0; r < n_rows; ++r) {
    const float factor = static_cast<float>(params.scale ? 1.0 / std::sqrt(static_cast<double>(n))
                                                         : std::sqrt(lengths[static_cast<std::size_t>(r)] / n));
    float* row = out + static_cast<std::size_t>(r) * n_frames;
    for (int32_t t = 0; t < n_frames; ++t) row[t] *= factor;
  }
  return n;
}

int32_t pseudo_frame_count(int64_t n_samples, int32_t hop) {
  const int64_t frames = frame_count_of(n_samples, hop);
  if (frames > 2147483647) throw_bad_parameter("y length / hop_length + 1", "at most 2^31 - 1", frames);
  return static_cast<int32_t>(frames);
}

}  // namespace

FloatMatrix pseudo_cqt_magnitude(const float* samples, const CqtPlan& plan) {
  const CqtParams& params = plan.params;
  FloatMatrix out;
  out.rows = params.n_bins;
  out.cols = pseudo_frame_count(plan.n_samples, params.hop);
  out.data.assign(static_cast<std::size_t>(out.rows) * out.cols, 0.0f);
  pseudo_rows(samples, plan.n_samples, plan.layout.bank, params, 0, params.n_bins, out.cols, out.data.data());
  return out;
}

FloatMatrix pseudo_cqt_magnitude(const float* samples, int64_t n_samples, const CqtParams& params) {
  return pseudo_cqt_magnitude(samples, plan_cqt_request(params, n_samples));
}

int32_t hybrid_pseudo_bins(const CqtPlan& plan) {
  const CqtParams& params = plan.params;
  const std::vector<double> lengths =
      request_filter_lengths(plan.layout.bank, params, 0, params.n_bins, params.sr);
  int32_t n_pseudo = 0;
  for (const double length : lengths)
    n_pseudo += std::exp2(kernel_log2_fft_size(length)) < 2.0 * params.hop ? 1 : 0;
  return n_pseudo;
}

int32_t hybrid_pseudo_bins(const CqtParams& params) {
  return hybrid_pseudo_bins(plan_cqt_request(params, 0));
}

FloatMatrix hybrid_cqt_magnitude(const float* samples, int64_t n_samples, const CqtParams& params) {
  return hybrid_cqt_magnitude(samples, plan_cqt_request(params, n_samples));
}

FloatMatrix hybrid_cqt_magnitude(const float* samples, const CqtPlan& plan) {
  const CqtParams& params = plan.params;
  const int64_t n_samples = plan.n_samples;
  const int32_t n_pseudo = hybrid_pseudo_bins(plan);
  const int32_t n_full = params.n_bins - n_pseudo;
  const FilterBank& bank = plan.layout.bank;

  FloatMatrix full;
  if (n_full > 0) {
    // The exact transform of the lower bins alone, as its own request (its own octaves and
    // early decimation); a single bin is computed with the one above it, then dropped.
    CqtParams lower = params;
    lower.n_bins = std::max(n_full, 2);
    if (!lower.freqs.empty()) lower.freqs.resize(static_cast<std::size_t>(lower.n_bins));
    full = compute_cqt_magnitude(samples, n_samples, lower);
  }
  const int32_t pseudo_cols = pseudo_frame_count(n_samples, params.hop);
  std::vector<float> pseudo;
  if (n_pseudo > 0) {
    pseudo.assign(static_cast<std::size_t>(n_pseudo) * pseudo_cols, 0.0f);
    pseudo_rows(samples, n_samples, bank, params, n_full, params.n_bins, pseudo_cols, pseudo.data());
  }
  FloatMatrix out;
  out.rows = params.n_bins;
  out.cols = n_full > 0 ? (n_pseudo > 0 ? std::min(full.cols, pseudo_cols) : full.cols) : pseudo_cols;
  out.data.resize(static_cast<std::size_t>(out.rows) * out.cols);
  for (int32_t r = 0; r < n_full; ++r)
    std::memcpy(out.data.data() + static_cast<std::size_t>(r) * out.cols,
                full.data.data() + static_cast<std::size_t>(r) * full.cols, sizeof(float) * out.cols);
  for (int32_t r = 0; r < n_pseudo; ++r)
    std::memcpy(out.data.data() + static_cast<std::size_t>(n_full + r) * out.cols,
                pseudo.data() + static_cast<std::size_t>(r) * pseudo_cols, sizeof(float) * out.cols);
  return out;
}

}  // namespace velmorand::approx
