// Whole-signal decimation, for the tests and the stage benchmark: the engine's block pipeline
// halves each stage a block at a time through compute_decimation, and this halves a whole
// signal through the same kernel, on the pool for a long one, as the reference the pipeline's
// stages are checked against.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/aligned_buffer.h"
#include "engine/decimate.h"
#include "engine/parallel_ranges.h"

namespace velmorand::test_support {

// Resampling state of one signal, halved again and again. Every output element is written by
// the call that sizes it, so the buffers need no zero fill.
struct DecimationState {
  const float* signal = nullptr;  // current signal (initially the caller's samples)
  int32_t length = 0;
  AlignedBuffer outputs[2];       // written alternately
  int32_t next_output = 0;
};

// Threads pay off from about 2^16 outputs; each gets at least 2^15.
inline constexpr int64_t min_threaded_outputs = int64_t{1} << 16;
inline constexpr int64_t min_outputs_per_thread = int64_t{1} << 15;

// The threads decimate_by_two uses for n_outputs outputs when n_requested threads are asked
// for: the calling thread alone below 2^16 outputs, else at most max_worker_threads threads of
// at least 2^15 outputs each.
inline RangePlan plan_decimation(int64_t n_outputs, int32_t n_requested) {
  return plan_ranges(n_outputs, n_requested, min_threaded_outputs, min_outputs_per_thread,
                     max_worker_threads);
}

// Sizes outputs[next_output] for the halved signal; the state still describes the old one.
// Throws std::bad_alloc or std::length_error("vector") from the growth.
inline PendingDecimation begin_decimation(DecimationState& state) {
  const int64_t n = std::max<int32_t>(state.length, 0);
  const int64_t n_out = (n + 1) / 2;
  AlignedBuffer& out = state.outputs[state.next_output];
  out.resize(static_cast<std::size_t>(n_out));
  return PendingDecimation{state.signal, n, out.data(), n_out};
}

// Makes the halved signal, every output written, the current one.
inline void finish_decimation(DecimationState& state, const PendingDecimation& pending) {
  state.signal = pending.out;
  state.length = static_cast<int32_t>(pending.n_outputs);
  state.next_output = 1 - state.next_output;
}

// Replaces the state's signal with its half-rate version (ceil(length / 2) samples, the
// values compute_decimation gives), written into outputs[next_output], and flips next_output.
// Signals of at least 2^16 outputs are split over worker threads as plan_decimation says, all
// joined before it returns or throws. Throws what begin_decimation and run_ranges_on_threads
// throw; on a throw, the state still describes the previous signal.
inline void decimate_by_two(DecimationState& state) {
  const PendingDecimation pending = begin_decimation(state);
  const int64_t n_out = pending.n_outputs;
  // The variable is read only when threads could be used, as for frames.
  const RangePlan plan = n_out < min_threaded_outputs ? RangePlan{1, n_out}
                                                      : plan_decimation(n_out, requested_thread_count());
  if (plan.n_threads < 2) {
    compute_decimation(pending, 0, n_out);
  } else {
    run_ranges_on_threads(n_out, plan, [&pending](int64_t first, int64_t last) {
      compute_decimation(pending, first, last);
    });
  }
  finish_decimation(state, pending);
}

}  // namespace velmorand::test_support
