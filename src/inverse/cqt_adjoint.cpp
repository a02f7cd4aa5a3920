#include "inverse/cqt_adjoint.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "engine/kernel_cache.h"
#include "engine/parallel_ranges.h"
#include "inverse/half_spectrum_synthesis.h"
#include "inverse/halfband_adjoint.h"
#include "inverse/octave_layout.h"

namespace velmorand::inverse {

namespace {

// Frames per block. A block's frames are overlap-added in frame order into a segment of its
// own, and the segments into the octave's signal in block order: the sums depend on this
// fixed size only, never on how many threads computed the blocks.
constexpr int32_t frames_per_block = 64;
// Threads from 16 blocks on (some 1000 frames), each taking at least 4.
constexpr int64_t min_threaded_blocks = 16;
constexpr int64_t min_blocks_per_thread = 4;

struct OctaveJob {
  const OctaveStage* stage = nullptr;
  const OctaveKernel* kernel = nullptr;
  std::vector<float> row_factors;  // bin scale times the caller's weight, per kernel row
  int32_t first_block = 0;         // index of its first block among all octaves'
  int32_t n_blocks = 0;
};

struct Block {
  int32_t octave = 0;
  int32_t first = 0;  // frames [first, last)
  int32_t last = 0;
  int64_t start = 0;  // signal index of segment[0]
  std::vector<float> segment;
};

// Scratch of one thread for one frame size.
struct FrameScratch {
  HalfSpectrumSynthesis synthesis;
  std::vector<float> z_re, z_im;  // n / 2 + 1 bins of synthesis_lanes frames, lane-interleaved
  explicit FrameScratch(int32_t n)
      : synthesis(make_half_spectrum_synthesis(n)),
        z_re(static_cast<std::size_t>(n / 2 + 1) * synthesis_lanes),
        z_im(static_cast<std::size_t>(n / 2 + 1) * synthesis_lanes) {}
};

// Block b's frames: frame t, centred on sample t * hop, gets the half spectrum
// Z[m] = sum over the row entries at column m of conj(value) * factor_r * c[lo + r, t],
// synthesised and added into the segment in frame order. Eight frames go through the kernel
// rows together, one per lane, as in the forward frame product.
void compute_block(const CoefficientView& c, const OctaveJob& job, Block& block, FrameScratch& s) {
  constexpr int L = synthesis_lanes;
  const OctaveKernel& kernel = *job.kernel;
  const int32_t n = kernel.n_fft;
  const int32_t hop = job.stage->hop;
  block.start = int64_t{block.first} * hop - n / 2;
  block.segment.assign(static_cast<std::size_t>(int64_t{block.last - block.first - 1} * hop + n), 0.0f);
  const std::size_t row_length = static_cast<std::size_t>(c.n_frames);
  for (int32_t t0 = block.first; t0 < block.last; t0 += L) {
    const int n_valid = std::min(L, block.last - t0);
    std::fill(s.z_re.begin(), s.z_re.end(), 0.0f);
    std::fill(s.z_im.begin(), s.z_im.end(), 0.0f);
    for (int32_t r = 0; r < kernel.n_rows; ++r) {
      const std::size_t at = static_cast<std::size_t>(job.stage->lo + r) * row_length + static_cast<std::size_t>(t0);
      const float factor = job.row_factors[r];
      // Four lanes per native vector, two for the eight frames (wider generic vectors would
      // go through the stack on a four-wide target); a short batch's missing frames are zeros.
      typedef float quad __attribute__((vector_size(16)));
      float a[L] = {}, b[L] = {};
      for (int l = 0; l < n_valid; ++l) {
        a[l] = c.re[at + l] * factor;
        b[l] = c.im[at + l] * factor;
      }
      bool any = false;
      for (int l = 0; l < L; ++l) any = any || a[l] != 0.0f || b[l] != 0.0f;
      if (!any) continue;  // silence, or a masked bin: nothing to spread
      quad a_lo, a_hi, b_lo, b_hi;
      __builtin_memcpy(&a_lo, a, sizeof a_lo);
      __builtin_memcpy(&a_hi, a + 4, sizeof a_hi);
      __builtin_memcpy(&b_lo, b, sizeof b_lo);
      __builtin_memcpy(&b_hi, b + 4, sizeof b_hi);
      for (int32_t e = kernel.row_offsets[r]; e < kernel.row_offsets[r + 1]; ++e) {
        const float v_re = kernel.values[e].real(), v_im = kernel.values[e].imag();
        float* z_re = s.z_re.data() + static_cast<std::size_t>(kernel.columns[e]) * L;
        float* z_im = s.z_im.data() + static_cast<std::size_t>(kernel.columns[e]) * L;
        quad zr_lo, zr_hi, zi_lo, zi_hi;
        __builtin_memcpy(&zr_lo, z_re, sizeof zr_lo);
        __builtin_memcpy(&zr_hi, z_re + 4, sizeof zr_hi);
        __builtin_memcpy(&zi_lo, z_im, sizeof zi_lo);
        __builtin_memcpy(&zi_hi, z_im + 4, sizeof zi_hi);
        // conj(v) * (a + i b), lane by lane
        zr_lo = zr_lo + (v_re * a_lo + v_im * b_lo);
        zr_hi = zr_hi + (v_re * a_hi + v_im * b_hi);
        zi_lo = zi_lo + (v_re * b_lo - v_im * a_lo);
        zi_hi = zi_hi + (v_re * b_hi - v_im * a_hi);
        __builtin_memcpy(z_re, &zr_lo, sizeof zr_lo);
        __builtin_memcpy(z_re + 4, &zr_hi, sizeof zr_hi);
        __builtin_memcpy(z_im, &zi_lo, sizeof zi_lo);
        __builtin_memcpy(z_im + 4, &zi_hi, sizeof zi_hi);
      }
    }
    float* add_to[L];
    for (int l = 0; l < L; ++l) {
      add_to[l] = block.segment.data() + int64_t{std::min(t0 + l, block.last - 1) - block.first} * hop;
    }
    add_half_spectra(s.synthesis, s.z_re.data(), s.z_im.data(), n_valid, add_to);
  }
}

// Adds the segment's part inside the signal: the forward read samples outside as zeros.
void add_segment(const Block& block, float* signal, int64_t length) {
  const int64_t begin = std::max<int64_t>(0, -block.start);
  const int64_t end = std::min<int64_t>(static_cast<int64_t>(block.segment.size()), length - block.start);
  for (int64_t j = begin; j < end; ++j) signal[block.start + j] += block.segment[j];
}

}  // namespace

std::vector<float> compute_cqt_adjoint(const CoefficientView& c, const CqtParams& params,
                                       int64_t n_samples, const float* bin_weights) {
  const OctaveLayout layout = plan_octave_layout(params, n_samples);
  if (c.n_bins != params.n_bins) {
    throw std::invalid_argument("the coefficients have " + std::to_string(c.n_bins) +
                                " bins, the request n_bins " + std::to_string(params.n_bins));
  }
  if (c.n_frames < 0 || c.n_frames > layout.n_frames) {
    throw std::invalid_argument("the coefficients have " + std::to_string(c.n_frames) +
                                " frames, more than the " + std::to_string(layout.n_frames) +
                                " of the transform of " + std::to_string(n_samples) + " samples");
  }

  // The kernels first, on this thread (the cache's lock), then every octave's frames at once:
  // they read only c, so all octaves' blocks can run side by side.
  const int32_t n_octaves = static_cast<int32_t>(layout.octaves.size());
  std::vector<OctaveJob> jobs(static_cast<std::size_t>(n_octaves));
  std::vector<Block> blocks;
  for (int32_t o = 0; o < n_octaves; ++o) {
    const OctaveStage& stage = layout.octaves[o];
    OctaveJob& job = jobs[o];
    job.stage = &stage;
    job.kernel = &request_octave_kernel(layout.bank, params, stage.lo, stage.hi, stage.sr, layout.base_sr);
    job.row_factors.resize(static_cast<std::size_t>(job.kernel->n_rows));
    for (int32_t r = 0; r < job.kernel->n_rows; ++r) {
      const int32_t k = stage.lo + r;
      job.row_factors[r] = bin_weights ? layout.bin_scales[k] * bin_weights[k] : layout.bin_scales[k];
    }
    job.first_block = static_cast<int32_t>(blocks.size());
    for (int32_t t = 0; t < c.n_frames; t += frames_per_block) {
      Block block;
      block.octave = o;
      block.first = t;
      block.last = std::min(c.n_frames, t + frames_per_block);
      blocks.push_back(std::move(block));
    }
    job.n_blocks = static_cast<int32_t>(blocks.size()) - job.first_block;
  }

  const auto run = [&](int64_t first, int64_t last) {
    // Scratch for the frame size of the octave at hand, rebuilt when it changes.
    int32_t scratch_n = -1;
    std::vector<FrameScratch> scratch;
    for (int64_t i = first; i < last; ++i) {
      Block& block = blocks[static_cast<std::size_t>(i)];
      const OctaveJob& job = jobs[block.octave];
      if (job.kernel->n_fft != scratch_n) {
        scratch.clear();
        scratch.emplace_back(job.kernel->n_fft);
        scratch_n = job.kernel->n_fft;
      }
      compute_block(c, job, block, scratch.front());
    }
  };
  const int64_t n_blocks = static_cast<int64_t>(blocks.size());
  const RangePlan plan = n_blocks < min_threaded_blocks
                             ? RangePlan{1, n_blocks}
                             : plan_ranges(n_blocks, requested_thread_count(), min_threaded_blocks,
                                           min_blocks_per_thread, max_worker_threads);
  if (plan.n_threads < 2) {
    run(0, n_blocks);
  } else {
    run_ranges_on_threads(n_blocks, plan, run);
  }

  // From the lowest octave up: carry the sum to this octave's rate, then add its segments.
  std::vector<float> signal, below;
  for (int32_t o = n_octaves - 1; o >= 0; --o) {
    const OctaveStage& stage = layout.octaves[o];
    if (o == n_octaves - 1) {
      signal.assign(static_cast<std::size_t>(stage.length), 0.0f);
    } else if (stage.halve_after) {
      below.swap(signal);
      signal.resize(static_cast<std::size_t>(stage.length));
      decimate_by_two_adjoint(below.data(), stage.length, signal.data());
    }
    const OctaveJob& job = jobs[o];
    for (int32_t b = 0; b < job.n_blocks; ++b) {
      add_segment(blocks[static_cast<std::size_t>(job.first_block + b)], signal.data(), stage.length);
    }
  }
  for (auto it = layout.early_lengths.rbegin(); it != layout.early_lengths.rend(); ++it) {
    below.swap(signal);
    signal.resize(static_cast<std::size_t>(*it));
    decimate_by_two_adjoint(below.data(), *it, signal.data());
  }
  return signal;
}

}  // namespace velmorand::inverse
