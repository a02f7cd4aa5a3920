// The frame transform: one batched real FFT per eight frames (sixteen on the AVX-512 path),
// then the sparse kernel product with one frame per vector lane, each coefficient stored
// straight into the octave's planes.
#include "engine/frame_transform.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/kernel_tiers.h"
#include "engine/frame_product.h"
#include "fft/fft_ops.h"

namespace velmorand {

int64_t pad_source(int64_t i, int64_t total, PadMode mode) {
  switch (mode) {
    case PadMode::edge:
      return i < 0 ? 0 : total - 1;
    case PadMode::reflect: {
      if (total == 1) return 0;
      const int64_t period = 2 * (total - 1);
      int64_t m = i % period;
      if (m < 0) m += period;
      return m < total ? m : period - m;
    }
    case PadMode::wrap: {
      int64_t m = i % total;
      return m < 0 ? m + total : m;
    }
    case PadMode::constant:
      break;
  }
  return -1;
}

namespace {

static_assert(fft::frame_batch == detail::product_lanes, "one FFT batch fills the product's lanes");
static_assert(fft::frame_batch_wide == detail::product_lanes_wide, "so does one wide batch");
constexpr int max_batch = fft::frame_batch_wide;

// First sample of frame t, in 64-bit so that t * hop cannot overflow.
int64_t frame_start(const FrameTransformJob& job, int32_t t) {
  return int64_t{t} * job.hop - job.half_fft;
}

bool frame_inside(const FrameTransformJob& job, int64_t start) {
  return start >= 0 && start + job.n_fft <= job.signal_length;
}


// The frame's samples, with the pad wherever it reaches beyond the signal.
void build_edge_frame(const FrameTransformJob& job, int64_t start, float* frame) {
  const int64_t n = job.n_fft;
  std::memset(frame, 0, static_cast<std::size_t>(n) * sizeof(float));
  const int64_t begin = std::max<int64_t>(0, -start);
  const int64_t end = std::min<int64_t>(n, int64_t{job.signal_length} - start);
  if (begin < end) {
    std::memcpy(frame + begin, job.signal + start + begin,
                static_cast<std::size_t>(end - begin) * sizeof(float));
  }
  if (job.pad_mode == PadMode::constant) return;
  // A total not yet known is far beyond any sample the left pad can reach.
  const int64_t total = job.total_length >= 0 ? job.total_length : (int64_t{1} << 62);
  if (total == 0) return;  // nothing to copy: an empty signal pads with zeros
  for (int64_t i = 0; i < n; ++i) {
    if (i >= begin && i < end) continue;
    const int64_t held = pad_source(job.first_sample + start + i, total, job.pad_mode) - job.first_sample;
    if (held < 0 || held >= job.signal_length) throw std::logic_error("pad source not held");
    frame[i] = job.signal[held];
  }
}

using ProductFunction = void (*)(const detail::KernelProductArgs&);
// One batch's FFT; returns where the spectrum is (spec, or inside work).
using BatchFunction = fft::SplitComplex (*)(const fft::FftSetup&, const float* const*, fft::SplitComplex spec,
                                            float* work, fft::BinRange bins);

fft::SplitComplex batch_of_eight(const fft::FftSetup& setup, const float* const* frames, fft::SplitComplex spec,
                                 float* work, fft::BinRange bins) {
  fft::fft_real_batch(setup, frames, spec.re, spec.im, work, bins);
  return spec;
}
#if defined(VELMORAND_HAVE_AVX512_PATH)
// The wide batch leaves its spectrum in its work area: at n = 256, 0.85 of the time per frame
// of a separate spectrum, the same within noise from 512 up.
fft::SplitComplex batch_of_sixteen(const fft::FftSetup& setup, const float* const* frames, fft::SplitComplex,
                                   float* work, fft::BinRange bins) {
  return fft::fft_real_batch_wide_into_work(setup, frames, work, bins);
}
#endif

// The batch width and the kernels for the active path and frame length: sixteen frames on
// AVX-512 (see fft::max_wide_batch_n), else eight, the width of the registers.
struct BatchKernels {
  int width;
  BatchFunction fft;
  ProductFunction product;
  std::size_t (*work_size)(const fft::FftSetup&);
};

// The eight-lane product. On the AVX-512 tier the sixteen-lane product (kernel_product_wide_avx512)
// goes with the sixteen-frame FFT batch; where that batch is not taken (n_fft past
// fft::max_wide_batch_n) the eight-lane AVX2 build runs, as it keeps the eight-frame batch's layout.
constexpr KernelTiers<void (*)(const detail::KernelProductArgs&)> product_tiers{
    detail::kernel_product_portable, VELMORAND_AVX2_BUILD(detail::kernel_product_avx2)};

// The product of one frame in the eight-lane layout: lane 0 alone where a build of it exists, the
// same bits as the eight-lane product's lane 0.
constexpr KernelTiers<void (*)(const detail::KernelProductArgs&)> one_frame_product_tiers{
    detail::kernel_product_portable, VELMORAND_AVX2_BUILD(detail::kernel_product_lane0_avx2)};

BatchKernels eight_frame_kernels() {
  return BatchKernels{fft::frame_batch, batch_of_eight, product_tiers.pick(), fft::fft_real_batch_work_size};
}

BatchKernels choose_kernels([[maybe_unused]] int32_t n_fft) {
#if defined(VELMORAND_HAVE_AVX512_PATH)
  if (n_fft <= fft::max_wide_batch_n && fft::fft_real_batch_wide_native()) {
    return BatchKernels{fft::frame_batch_wide, batch_of_sixteen, detail::kernel_product_wide_avx512,
                        fft::fft_real_batch_wide_work_size};
  }
#endif
  return eight_frame_kernels();
}

// Frames of a short batch up to which each is transformed alone (fft::fft_real_frame, the same
// bits) instead of in a batch: one frame alone took 0.68 of an eight-frame batch's time at n_fft
// 32, 0.52 at 64, 0.25 at 128, 0.16-0.2 from 256 to 8192 and 0.25-0.28 at 16384 and 32768
// (AVX-512 path, bins pruned as here; fft_bench prints the unpruned ratios). Up to these counts
// the frames alone cost at most about 0.85 of the batch, which leaves room for noise.
int32_t max_frames_alone(int32_t n_fft) {
  if (n_fft <= 64) return 1;
  if (n_fft <= 128) return 3;
  if (n_fft <= 8192) return 4;
  return 3;
}

// The spectrum bins the kernel reads: from its lowest column to its highest. The FFT computes
// only those (fft::BinRange): an octave's rows cover one octave of frequency, a band of the
// spectrum (bins 20 to 51 of 129 for 12 bins per octave at n_fft 256).
// A row's columns ascend, so its ends are its extremes: a look at each row, not at every entry
// (a stream's short blocks transform an octave or two on every call).
fft::BinRange kernel_bins(const FrameTransformJob& job) {
  if (job.bins.end >= job.bins.begin) return job.bins;
  int32_t low = INT32_MAX, high = -1;
  for (int32_t r = 0; r < job.kernel->n_rows; ++r) {
    const int32_t begin = job.row_offsets[r], end = job.row_offsets[r + 1];
    if (begin >= end) continue;
    low = std::min(low, job.columns[begin]);
    high = std::max(high, job.columns[end - 1]);
  }
  if (high < 0) return fft::BinRange{0, 0};
  return fft::BinRange{low, high + 1};
}

}  // namespace

int32_t frame_batch_width(int32_t n_fft) { return choose_kernels(n_fft).width; }

fft::BinRange frame_kernel_bins(const FrameTransformJob& job) {
  FrameTransformJob unknown = job;
  unknown.bins = fft::BinRange{0, -1};
  return kernel_bins(unknown);
}

void transform_frames(const FrameTransformJob& job, int32_t first, int32_t last) {
  FrameScratch scratch;
  transform_frames(job, first, last, scratch);
}

namespace {

// The frames of jobs[0] in [first, last), each batch transformed once and every job's kernel
// product applied to that spectrum in turn, job j storing only its frames below ends[j]. The
// jobs differ only in their kernels and planes; the FFT computes the bins any kernel reads,
// and a bin's value does not depend on which others are computed.
void transform_frame_range(const FrameTransformJob* jobs, const int32_t* ends, int32_t n_jobs,
                           int32_t first, int32_t last, FrameScratch& scratch) {
  if (first >= last || n_jobs <= 0) return;
  const FrameTransformJob& job = jobs[0];
  const int32_t n = job.n_fft;
  const fft::FftSetup& setup = fft::get_fft_setup(fft::ceil_log2(n));
  const BatchKernels wide = choose_kernels(n);
  const int32_t batch = wide.width;
  // A batch of eight frames or fewer goes through the eight-lane kernels even where sixteen
  // are native: a short batch costs a full one, and a stream fed short blocks transforms one
  // frame per call in its slowest octave. The lanes' bits are the same in either.
  const BatchKernels narrow = batch > fft::frame_batch ? eight_frame_kernels() : wide;
  const bool any_narrow = batch > fft::frame_batch && (last - first) % batch <= fft::frame_batch &&
                          (last - first) % batch != 0;
  // Batches of up to this many frames go through fft_real_frame, one by one, into the narrow
  // spectrum.
  const int32_t alone = std::min(max_frames_alone(n), fft::frame_batch);

  // A batch never holds more edge frames than the whole range does, nor more than its width.
  int64_t n_edge = 0;
  for (int32_t t = first; t < last && n_edge < batch; ++t) {
    if (!frame_inside(job, frame_start(job, t))) ++n_edge;
  }

  const std::size_t n_spec = static_cast<std::size_t>(n / 2) + 1;
  // Zeroed when they grow; every element the FFT and the product read is written first.
  const auto fit = [](AlignedBuffer& buffer, std::size_t size) {
    if (buffer.size() < size) buffer.assign_zeros(size);
  };
  AlignedBuffer& spec_re = scratch.spec_re;
  AlignedBuffer& spec_im = scratch.spec_im;
  AlignedBuffer& work = scratch.work;
  AlignedBuffer& edge_frames = scratch.edge_frames;
  if (batch == fft::frame_batch || any_narrow) {  // the wide batch's spectrum is in its work area
    fit(spec_re, n_spec * fft::frame_batch);
    fit(spec_im, n_spec * fft::frame_batch);
  }
  fit(work, std::max({wide.work_size(setup), any_narrow ? narrow.work_size(setup) : 0,
                      fft::fft_real_frame_work_size(setup)}));
  fit(edge_frames, static_cast<std::size_t>(n_edge) * static_cast<std::size_t>(n));

  // Every bin some kernel reads.
  fft::BinRange bins = kernel_bins(job);
  if (n_jobs > 1) {
    bins = fft::BinRange{INT32_MAX, 0};
    for (int32_t j = 0; j < n_jobs; ++j) {
      const fft::BinRange own = kernel_bins(jobs[j]);
      if (own.begin >= own.end) continue;
      bins.begin = std::min(bins.begin, own.begin);
      bins.end = std::max(bins.end, own.end);
    }
    if (bins.begin >= bins.end) bins = fft::BinRange{0, 0};
  }

  for (int32_t t0 = first; t0 < last;) {
    const int32_t n_valid = std::min(batch, last - t0);
    const BatchKernels& kernels = n_valid <= fft::frame_batch ? narrow : wide;
    const int32_t width = kernels.width;
    const float* frames[max_batch];
    int32_t n_edge_used = 0;
    for (int32_t b = 0; b < n_valid; ++b) {
      const int64_t start = frame_start(job, t0 + b);
      if (frame_inside(job, start)) {
        frames[b] = job.signal + start;  // read in place, no copy
      } else {
        float* frame = edge_frames.data() + int64_t{n_edge_used++} * n;
        build_edge_frame(job, start, frame);
        frames[b] = frame;
      }
    }
    // Lanes of a short batch repeat a real frame; their results are never stored.
    for (int32_t b = n_valid; b < width; ++b) frames[b] = frames[0];
    fft::SplitComplex spec{spec_re.data(), spec_im.data()};
    if (n_valid <= alone) {  // each frame into its lane of the eight-lane spectrum
      for (int32_t b = 0; b < n_valid; ++b) {
        fft::fft_real_frame(setup, frames[b], spec.re + b, spec.im + b, fft::frame_batch, work.data(), bins);
      }
    } else {
      spec = kernels.fft(setup, frames, spec, work.data(), bins);
    }
    for (int32_t j = 0; j < n_jobs; ++j) {
      const int32_t n_stored = std::min(n_valid, ends[j] - t0);
      if (n_stored <= 0) continue;
      const FrameTransformJob& own = jobs[j];
      detail::KernelProductArgs args;
      args.row_offsets = own.row_offsets;
      args.columns = own.columns;
      args.values = reinterpret_cast<const float*>(own.values);
      args.n_rows = own.kernel->n_rows;
      args.row_stride = own.octave_frames;
      args.spec_re = spec.re;
      args.spec_im = spec.im;
      args.out_re = own.planes->real.data() + t0;
      args.out_im = own.planes->imag.data() + t0;
      args.n_valid_lanes = n_stored;
      if (n_stored == 1 && width == fft::frame_batch) {
        one_frame_product_tiers.pick()(args);
      } else {
        kernels.product(args);
      }
    }
    t0 += n_valid;
  }
}

}  // namespace

void transform_frames(const FrameTransformJob& job, int32_t first, int32_t last, FrameScratch& scratch) {
  transform_frame_range(&job, &last, 1, first, last, scratch);
}

void transform_frames_shared(const FrameTransformJob* jobs, const int32_t* ends, int32_t n_jobs,
                             int32_t first, int32_t last, FrameScratch& scratch) {
  transform_frame_range(jobs, ends, n_jobs, first, last, scratch);
}

}  // namespace velmorand
