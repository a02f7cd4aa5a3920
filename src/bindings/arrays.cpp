#include "bindings/arrays.h"

#include <cstring>

#include "engine/validate.h"

namespace velmorand::bindings {

SignalView view_signal(const SignalArray& y) {
  SignalView view;
  view.buffer = y.request();
  view.samples = static_cast<const float*>(view.buffer.ptr);
  view.n_samples = static_cast<int64_t>(view.buffer.size);
  if (view.n_samples > max_signal_length) {
    throw_bad_parameter("y", "at most 2147483647 elements long", view.n_samples);
  }
  return view;
}

FloatArray matrix_to_array(const FloatMatrix& matrix) {
  FloatArray array({py::ssize_t{matrix.rows}, py::ssize_t{matrix.cols}});
  float* out = array.mutable_data();
  if (!matrix.data.empty()) {
    std::memcpy(out, matrix.data.data(), matrix.data.size() * sizeof(float));
  }
  return array;
}

ComplexArray cqt_to_array(const CqtResult& cqt) {
  ComplexArray array({py::ssize_t{cqt.n_bins}, py::ssize_t{cqt.n_frames}});
  // std::complex<float> is two adjacent floats, real part first: writing the floats directly
  // lets the compiler interleave the planes with vector shuffles.
  float* out = reinterpret_cast<float*>(array.mutable_data());
  const float* re = cqt.real.data();
  const float* im = cqt.imag.data();
  const std::size_t n = cqt.real.size();
  for (std::size_t j = 0; j < n; ++j) {
    out[2 * j] = re[j];
    out[2 * j + 1] = im[j];
  }
  return array;
}

CqtParams checked_cqt_params(double sr, int32_t hop, double fmin, int32_t n_bins,
                             int32_t bins_per_octave, int64_t n_samples) {
  CqtParams params;
  params.sr = sr;
  params.hop = hop;
  params.fmin = fmin;
  params.n_bins = n_bins;
  params.bins_per_octave = bins_per_octave;
  validate_cqt_request(params, n_samples);
  return params;
}

}  // namespace velmorand::bindings
