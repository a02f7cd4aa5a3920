// The stream around the block pipeline: its frames land in a pending buffer of all bins, and
// each call returns the columns that every octave has reached.
#include "engine/cqt_stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/octave_plan.h"
#include "engine/validate.h"

namespace velmorand {

namespace {

// A long block goes through in steps of this many samples, each in cache through every octave.
constexpr int64_t step_samples = int64_t{1} << 15;

void check_usable(const CqtStream& stream) {
  if (stream.failed) throw std::logic_error("the stream failed in an earlier call and cannot continue");
  if (stream.flushed) throw std::logic_error("the stream has been flushed; open a new one for another signal");
}

// Makes room in the pending buffer for frames up to (not including) frame `upto`.
void reserve_pending(CqtStream& stream, int64_t upto) {
  const int64_t needed = upto - stream.n_emitted;
  if (needed <= stream.pending_stride) return;
  const int64_t n_bins = stream.pipeline.params.n_bins;
  const int64_t stride = std::max(needed, 2 * stream.pending_stride);
  const int64_t held = pipeline_written_frames(stream.pipeline) - stream.n_emitted;
  std::vector<float> re(static_cast<std::size_t>(n_bins * stride));
  std::vector<float> im(static_cast<std::size_t>(n_bins * stride));
  for (int64_t b = 0; b < n_bins && held > 0; ++b) {
    std::memcpy(re.data() + b * stride, stream.pending_re.data() + b * stream.pending_stride,
                static_cast<std::size_t>(held) * sizeof(float));
    std::memcpy(im.data() + b * stride, stream.pending_im.data() + b * stream.pending_stride,
                static_cast<std::size_t>(held) * sizeof(float));
  }
  stream.pending_re.swap(re);
  stream.pending_im.swap(im);
  stream.pending_stride = stride;
}

void point_sink(CqtStream& stream) {
  stream.pipeline.sink =
      FrameSink{stream.pending_re.data(), stream.pending_im.data(), stream.pending_stride, stream.n_emitted};
}

// Returns the frames every octave has finished and moves the rest to the buffer's front.
CqtResult take_complete(CqtStream& stream) {
  const int64_t n_bins = stream.pipeline.params.n_bins;
  const int64_t k = pipeline_complete_frames(stream.pipeline) - stream.n_emitted;
  const int64_t held = pipeline_written_frames(stream.pipeline) - stream.n_emitted;
  CqtResult out;
  out.n_bins = static_cast<int32_t>(n_bins);
  out.n_frames = static_cast<int32_t>(k);
  out.real.resize(static_cast<std::size_t>(n_bins * k));
  out.imag.resize(static_cast<std::size_t>(n_bins * k));
  const int64_t stride = stream.pending_stride;
  for (int64_t b = 0; b < n_bins && k > 0; ++b) {
    float* row_re = stream.pending_re.data() + b * stride;
    float* row_im = stream.pending_im.data() + b * stride;
    std::memcpy(out.real.data() + b * k, row_re, static_cast<std::size_t>(k) * sizeof(float));
    std::memcpy(out.imag.data() + b * k, row_im, static_cast<std::size_t>(k) * sizeof(float));
    std::memmove(row_re, row_re + k, static_cast<std::size_t>(held - k) * sizeof(float));
    std::memmove(row_im, row_im + k, static_cast<std::size_t>(held - k) * sizeof(float));
  }
  stream.n_emitted += k;
  return out;
}

}  // namespace

CqtStream open_cqt_stream(const CqtParams& params) {
  validate_cqt_request(params, 0);
  if (params.pad_mode == PadMode::wrap) {
    throw std::invalid_argument(
        "pad_mode 'wrap' cannot stream: the first frames would read the end of the signal");
  }
  OctavePlan plan = plan_octaves(params);
  attach_octave_kernels(plan, params);
  CqtStream stream;
  stream.pipeline = make_block_pipeline(params, std::move(plan), 0, INT64_MAX, nullptr);
  const OctavePlan& p = stream.pipeline.plan;
  stream.latency = plan_latency(p);
  if (params.pad_mode == PadMode::reflect) {
    for (const OctaveLayout& octave : p.octaves) {
      const int64_t half = octave.kernel->n_fft / 2;
      const int64_t scale = int64_t{1} << octave.stage;
      if (half > 0) stream.latency = std::max(stream.latency, scale * half + 31 * (scale - 1));
    }
  }
  return stream;
}

CqtResult process_cqt_stream(CqtStream& stream, const float* samples, int64_t n) {
  check_usable(stream);
  if (n < 0) throw_bad_parameter("n_samples", "at least 0", n);
  BlockPipeline& pipeline = stream.pipeline;
  // A complete frame t has t * hop below the input's length.
  const int64_t hop = pipeline.params.hop;
  const int64_t upto = (pipeline.n_input + n + hop - 1) / hop + 1;
  // Refused before anything changes: a block whose frames could not be counted or held.
  if (upto - stream.n_emitted > max_signal_length) {
    throw std::invalid_argument("a block of " + std::to_string(n) + " samples at hop " + std::to_string(hop) +
                                " completes more than 2147483647 frames; push it in parts");
  }
  const double bytes = 16.0 * static_cast<double>(pipeline.params.n_bins) * static_cast<double>(upto - stream.n_emitted);
  if (bytes > memory_budget_bytes()) {
    throw RequestTooLarge("a block of " + std::to_string(n) + " samples gives frames of about " +
                          std::to_string(static_cast<int64_t>(bytes / 1073741824.0)) +
                          " GiB, more than this process may use; push it in parts");
  }
  try {
    reserve_pending(stream, upto);
    point_sink(stream);
    for (int64_t done = 0; done < n;) {
      const int64_t step = std::min(step_samples, n - done);
      pipeline_append(pipeline, samples + done, step);
      done += step;
    }
    return take_complete(stream);
  } catch (...) {
    stream.failed = true;
    throw;
  }
}

CqtResult flush_cqt_stream(CqtStream& stream) {
  check_usable(stream);
  try {
    BlockPipeline& pipeline = stream.pipeline;
    reserve_pending(stream, plan_frame_count(pipeline.plan, pipeline.n_input));
    point_sink(stream);
    pipeline_finish(pipeline);
    stream.flushed = true;
    return take_complete(stream);
  } catch (...) {
    stream.failed = true;
    throw;
  }
}

int64_t cqt_stream_latency(const CqtStream& stream) { return stream.latency; }

}  // namespace velmorand
