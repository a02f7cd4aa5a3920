// The engine's limits, and the one step that turns a request into what the transform runs:
// plan_cqt_request checks the parameters while it designs the request's layout, so a request
// is designed once per call. The Python bindings plan before they release the interpreter
// lock, so a bad request fails fast and clearly, and hand the plan to the engine.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "engine/cqt.h"
#include "engine/octave_plan.h"
#include "engine/parameter_error.h"

namespace velmorand {

// Largest signal, in samples: sample counts are 32-bit inside the engine.
inline constexpr int64_t max_signal_length = 2147483647;

// Shortest filter, in samples at its octave's analysis rate: two taps, the fewest whose
// window is not zero at every tap for every window the engine builds.
inline constexpr double min_filter_length = 2.0;

struct RequestFootprint;  // below
struct CqtPlan;           // below

// Throws std::length_error("vector") for a negative n_bins, else std::invalid_argument with a
// message naming the parameter when: n_bins < 2; bins_per_octave < 1; hop < 1; sr not finite
// and above 0; filter_scale not finite and above 0; sparsity outside [0, 1); n_samples < 0 or
// above max_signal_length; any centre frequency, bandwidth, filter length or the cutoff not
// finite and positive; an octave whose FFT size would exceed 2^30. Does not touch any cache.
// Also rejects requests whose kernels would hold more than 2^36 FFT points in all (rows
// times FFT size, summed over octaves), and a signal whose frame count (frame_count_of, octave_plan.h) would not fit in 32 bits.
// Rejects a filter longer, at the input rate, than max_signal_length samples, and one shorter,
// at its octave's rate, than min_filter_length (naming filter_scale, and gamma where it is set). Last, throws
// RequestTooLarge when the estimated peak memory (estimate_request_footprint, with the
// building or one frame thread) exceeds memory_budget_bytes().
// Cheap: the design arithmetic only, no kernel and no FFT setup. Returns the plan it designed.
CqtPlan plan_cqt_request(const CqtParams& params, int64_t n_samples);

// plan_cqt_request for its checks alone.
void validate_cqt_request(const CqtParams& params, int64_t n_samples);

// A request whose memory cannot fit: a std::bad_alloc (MemoryError in Python) that says which
// parameters need how much.
class RequestTooLarge : public std::bad_alloc {
 public:
  explicit RequestTooLarge(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override;

 private:
  std::string message_;
};

// The peak memory of a transform of n_samples (0 for a stream) in bytes, estimated from the
// layout before anything is allocated: what all threads share (kernels, FFT tables, the
// result), what the kernel builds need at once (before any frame), and what each thread that
// runs frames adds. Throws what plan_cqt_request throws but RequestTooLarge.
struct RequestFootprint {
  double shared_bytes = 0;
  double build_bytes = 0;
  double per_thread_bytes = 0;
};
RequestFootprint estimate_request_footprint(const CqtParams& params, int64_t n_samples);

// A request as the transform runs it, from plan_cqt_request: the parameters, the signal length,
// the octave layout (without kernels: the transform attaches them), the frame count and the
// memory estimate, all from one design of the request.
struct CqtPlan {
  CqtParams params;
  int64_t n_samples = 0;
  OctavePlan layout;
  int64_t n_frames = 0;
  RequestFootprint footprint;
};

// The bytes this process may use: physical memory, lowered by any address-space or data limit
// of the process. Read anew on every call.
double memory_budget_bytes();

}  // namespace velmorand
