/*
 * Carries Python arguments into the engine and results back out: an entry point views the signal,
 * plans the request from that view's sample count, and copies or fills an array.
 */
#include "bindings/arrays.h"

#include <cstring>

#include "engine/validate.h"

namespace velmorand::bindings {

SignalView view_signal(const SignalArray& y) {
  SignalView view;
  view.buffer = y.request();
  view.samples = static_cast<const float*>(view.buffer.ptr);
  // Size counts all dimensions together, so a (2, 1000) array is 2000 samples.
  view.n_samples = static_cast<int64_t>(view.buffer.size);
  if (view.n_samples > max_signal_length) {
    throw_bad_parameter("y", "at most 2147483647 elements long", view.n_samples);
  }
  return view;
}

FloatArray new_float_array(int64_t rows, int64_t cols) {
  return FloatArray({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

FloatArray matrix_to_array(const FloatMatrix& matrix) {
  FloatArray array({py::ssize_t{matrix.rows}, py::ssize_t{matrix.cols}});
  float* out = array.mutable_data();
  // An empty vector's data() may be null, which memcpy must not receive even for zero bytes.
  if (!matrix.data.empty()) {
    // Needs matrix.data to hold no more than rows * cols floats.
    std::memcpy(out, matrix.data.data(), matrix.data.size() * sizeof(float));
  }
  return array;
}

CqtPlan plan_fixed_request(double sr, int32_t hop, double fmin, int32_t n_bins,
                           int32_t bins_per_octave, int64_t n_samples) {
  CqtParams params;
  params.sr = sr;
  params.hop = hop;
  params.fmin = fmin;
  params.n_bins = n_bins;
  params.bins_per_octave = bins_per_octave;
  return plan_cqt_request(params, n_samples);
}

}  // namespace velmorand::bindings
