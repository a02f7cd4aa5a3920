// The octave pipeline: design, early decimation, then one octave at a time from the top, each
// octave's kernel from the cache, its frames transformed (possibly on workers), its rows
// copied into the result with their length scaling, and the signal halved for the next.
#include "engine/cqt.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/decimate.h"
#include "engine/filter_bank.h"
#include "engine/frame_dispatch.h"
#include "engine/frame_transform.h"
#include "engine/kernel_cache.h"
#include "engine/validate.h"

namespace velmorand {

CqtResult compute_cqt(const float* samples, int64_t n_samples, const CqtParams& params) {
  validate_cqt_request(params, n_samples);

  const FilterBank bank = design_filter_bank(params);
  const double cutoff = request_cutoff(bank, params);
  const int32_t n_bins = params.n_bins;
  const int32_t n_octaves = count_octaves(n_bins, params.bins_per_octave);
  const int32_t octave_width = std::min(n_bins, params.bins_per_octave);
  const int32_t n_early = early_decimation_count(params.sr, cutoff, params.hop, n_octaves);

  DecimationState decimation;
  decimation.signal = samples;
  decimation.length = static_cast<int32_t>(n_samples);  // validated to fit
  double sr = params.sr;
  int32_t hop = params.hop;
  for (int32_t i = 0; i < n_early; ++i) {
    decimate_by_two(decimation);
    sr = sr * 0.5;
    hop = hop / 2;
  }
  const double base_sr = sr;
  double octave_sr = sr;

  const int32_t n_frames = count_frames(decimation.length, hop, n_octaves);
  const std::size_t row_length = static_cast<std::size_t>(n_frames);
  CqtResult result;
  result.n_bins = n_bins;
  result.n_frames = n_frames;
  result.real.assign(static_cast<std::size_t>(n_bins) * row_length, 0.0f);
  result.imag.assign(static_cast<std::size_t>(n_bins) * row_length, 0.0f);

  // Every bin ends scaled by 1 / sqrt of its filter length at the rate after early
  // decimation, not at the input rate.
  const std::vector<float> bin_scales = output_bin_scales(bank, params, base_sr);

  // Reused by every octave; the top octave is the largest, so it is allocated once.
  OctavePlanes planes;
  for (int32_t o = 0; o < n_octaves; ++o) {
    const int32_t hi = n_bins - o * octave_width;
    const int32_t lo = std::max(0, hi - octave_width);
    const int32_t n_rows = hi - lo;

    const OctaveKernel& kernel = request_octave_kernel(bank, params, lo, hi, octave_sr, base_sr);

    const int32_t octave_frames = decimation.length / hop + 1;
    const std::size_t n_plane = static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(octave_frames);
    planes.real.resize(n_plane);
    planes.imag.resize(n_plane);

    FrameTransformJob job;
    job.n_fft = kernel.n_fft;
    job.n_spec = kernel.n_fft / 2 + 1;
    job.hop = hop;
    job.half_fft = kernel.n_fft / 2;
    job.signal_length = decimation.length;
    job.signal = decimation.signal;
    job.kernel = &kernel;
    job.row_offsets = kernel.row_offsets.data();
    job.values = kernel.values.data();
    job.columns = kernel.columns.data();
    job.planes = &planes;
    job.octave_frames = octave_frames;
    // Only the first n_frames frames of an octave belong to the result. Each bin's
    // 1 / sqrt(length) is applied on the way, one rounded product as a later pass would give,
    // without a second pass over the result.
    const auto copy_out = [&](int32_t first, int32_t last) {
      const std::size_t begin = static_cast<std::size_t>(first);
      const std::size_t end = std::min(static_cast<std::size_t>(last), row_length);
      for (int32_t r = 0; r < n_rows; ++r) {
        const std::size_t bin = static_cast<std::size_t>(lo + r);
        const std::size_t from = static_cast<std::size_t>(r) * static_cast<std::size_t>(octave_frames);
        const float scale = bin_scales[bin];
        const float* from_re = planes.real.data() + from;
        const float* from_im = planes.imag.data() + from;
        float* to_re = result.real.data() + bin * row_length;
        float* to_im = result.imag.data() + bin * row_length;
        for (std::size_t t = begin; t < end; ++t) {
          to_re[t] = from_re[t] * scale;
          to_im[t] = from_im[t] * scale;
        }
      }
    };

    // An odd hop cannot be halved: the next octave reads the same signal at the same rate.
    // After the last octave nothing would read a decimated signal.
    const bool halve = hop % 2 == 0 && o + 1 < n_octaves;
    // The halving reads only the signal the frames read and writes the buffer that no frame
    // reads. So when the frames go to workers, each worker goes on to copy out its own frames
    // and to compute the outputs under them (hop / 2 per frame, the last worker's to the end):
    // no second round of thread starts, and no serial copy-out.
    PendingDecimation pending;
    if (halve) pending = begin_decimation(decimation);
    const int64_t outputs_per_frame = hop / 2;
    const bool on_workers = dispatch_frames_then(job, [&](int32_t first, int32_t last) {
      copy_out(first, last);
      if (!halve) return;
      const int64_t n_outputs = pending.n_outputs;
      const int64_t begin = std::min(n_outputs, first * outputs_per_frame);
      const int64_t end = last == octave_frames ? n_outputs : std::min(n_outputs, last * outputs_per_frame);
      compute_decimation(pending, begin, end);
    });
    if (!on_workers) {
      copy_out(0, octave_frames);
      if (halve) decimate_by_two(decimation);
    } else if (halve) {
      finish_decimation(decimation, pending);
    }

    if (halve) {
      hop = hop / 2;
      octave_sr = octave_sr * 0.5;
    }
  }

  return result;
}

}  // namespace velmorand
