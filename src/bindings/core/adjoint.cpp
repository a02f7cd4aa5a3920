// The adjoint of the complex transform, for the gradients of velmorand.torch and velmorand.jax:
// cqt_adjoint(C, n_samples, ...) is A* C for the forward transform A of a signal of n_samples
// samples with the same options, so that sum(x * A* C) = Re sum(conj(C) * A x). It takes a
// batch, C of shape (n_signals, n_bins, n_frames) complex64, and returns (n_signals, n_samples)
// float32; the adjoint (plan, kernels, blocks) is made once and applied to every signal.
//
// cqt_modulus_adjoint(C, grad, n_samples, ...) is the gradient of sum(grad * |C|) in the signals
// whose transform C is: A* (grad * C / |C|), 0 where |C| is 0, weighed and applied on the
// engine's threads, signal by signal, with the interpreter lock released; grad may be float32
// or float64 with any strides (a broadcast gradient is read where it lies, never copied).
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/core/core.h"
#include "bindings/core/window_names.h"
#include "bindings/engine_call.h"
#include "engine/cqt.h"
#include "engine/validate.h"
#include "inverse/cqt_adjoint.h"

namespace velmorand::core_bindings {

namespace {

using ComplexBatch = py::array_t<std::complex<float>, py::array::c_style | py::array::forcecast>;

void check_coefficients(const ComplexBatch& C) {
  if (C.ndim() != 3) {
    throw std::invalid_argument("C must have three dimensions (n_signals, n_bins, n_frames), got " +
                                std::to_string(C.ndim()));
  }
}

CqtParams adjoint_params(int32_t n_bins, double sr, int32_t hop, double fmin,
                         int32_t bins_per_octave, double filter_scale, double sparsity,
                         double gamma, bool erb_gamma, std::optional<std::vector<double>> freqs,
                         const std::string& window, double window_param, double norm, bool scale) {
  CqtParams params;
  params.sr = sr;
  params.hop = hop;
  params.fmin = fmin;
  params.n_bins = n_bins;
  params.bins_per_octave = bins_per_octave;
  params.filter_scale = filter_scale;
  params.sparsity = sparsity;
  params.gamma = gamma;
  params.erb_gamma = erb_gamma;
  if (freqs) params.freqs = std::move(*freqs);
  params.window = WindowSpec{window_kind_of(window), window_param};
  params.norm = norm;
  params.scale = scale;
  return params;
}

py::array_t<float> cqt_adjoint(const ComplexBatch& C, int64_t n_samples, double sr, int32_t hop,
                               double fmin, int32_t bins_per_octave, double filter_scale,
                               double sparsity, double gamma, bool erb_gamma,
                               std::optional<std::vector<double>> freqs, const std::string& window,
                               double window_param, double norm, bool scale) {
  check_coefficients(C);
  const CqtParams params =
      adjoint_params(static_cast<int32_t>(C.shape(1)), sr, hop, fmin, bins_per_octave, filter_scale,
                     sparsity, gamma, erb_gamma, std::move(freqs), window, window_param, norm, scale);
  const CqtPlan plan = plan_cqt_request(params, n_samples);
  const auto n_signals = static_cast<py::ssize_t>(C.shape(0));
  const auto n_frames = static_cast<int32_t>(C.shape(2));
  py::array_t<float> out({n_signals, static_cast<py::ssize_t>(n_samples)});
  float* to = out.mutable_data();
  const auto* from = reinterpret_cast<const float*>(C.data());  // real part first, then imaginary
  bindings::run_engine([&] {
    inverse::apply_cqt_adjoint_rows(plan, params.n_bins, n_frames, n_signals, from, to);
  });
  return out;
}


py::array_t<float> cqt_modulus_adjoint(const ComplexBatch& C, const py::array& grad, int64_t n_samples,
                                       double sr, int32_t hop, double fmin, int32_t bins_per_octave,
                                       double filter_scale, double sparsity, double gamma,
                                       bool erb_gamma, std::optional<std::vector<double>> freqs,
                                       const std::string& window, double window_param, double norm,
                                       bool scale) {
  check_coefficients(C);
  const bool is_double = py::isinstance<py::array_t<double>>(grad);
  if (!is_double && !py::isinstance<py::array_t<float>>(grad)) {
    throw std::invalid_argument("grad must hold float32 or float64 values, got " +
                                std::string(py::str(grad.dtype())));
  }
  bool same_shape = grad.ndim() == 3;
  for (py::ssize_t d = 0; same_shape && d < 3; ++d) same_shape = grad.shape(d) == C.shape(d);
  if (!same_shape) throw std::invalid_argument("grad must have the shape of C");
  const CqtParams params =
      adjoint_params(static_cast<int32_t>(C.shape(1)), sr, hop, fmin, bins_per_octave, filter_scale,
                     sparsity, gamma, erb_gamma, std::move(freqs), window, window_param, norm, scale);
  const CqtPlan plan = plan_cqt_request(params, n_samples);
  const auto n_signals = static_cast<py::ssize_t>(C.shape(0));
  const auto n_frames = static_cast<int32_t>(C.shape(2));
  const auto element = static_cast<py::ssize_t>(is_double ? sizeof(double) : sizeof(float));
  // NumPy strides are in bytes; a view whose strides are not whole elements is copied.
  py::array values = grad;
  for (py::ssize_t d = 0; d < 3; ++d) {
    if (grad.strides(d) % element != 0) {
      values = is_double ? py::array(py::array_t<double, py::array::c_style>::ensure(grad))
                         : py::array(py::array_t<float, py::array::c_style>::ensure(grad));
      break;
    }
  }
  inverse::ModulusGradient g;
  g.values = values.data();
  g.is_double = is_double;
  g.signal_stride = values.strides(0) / element;
  g.bin_stride = values.strides(1) / element;
  g.frame_stride = values.strides(2) / element;
  py::array_t<float> out({n_signals, static_cast<py::ssize_t>(n_samples)});
  float* to = out.mutable_data();
  const auto* from = reinterpret_cast<const float*>(C.data());  // real part first, then imaginary
  bindings::run_engine([&] {
    inverse::apply_cqt_modulus_adjoint_rows(plan, params.n_bins, n_frames, n_signals, from, g, to);
  });
  return out;
}

}  // namespace

void add_adjoint(py::module_& m) {
  m.def("cqt_adjoint", &cqt_adjoint, py::arg("C"), py::arg("n_samples"), py::arg("sr"),
        py::arg("hop"), py::arg("fmin"), py::arg("bins_per_octave"), py::arg("filter_scale") = 1.0,
        py::arg("sparsity") = 0.01, py::arg("gamma") = 0.0, py::arg("erb_gamma") = false,
        py::arg("freqs") = py::none(), py::arg("window") = "hann", py::arg("window_param") = 0.0,
        py::arg("norm") = 1.0, py::arg("scale") = true, py::pos_only(),
        "The adjoint of the complex transform (constant padding) for signals of n_samples samples: "
        "complex64 C (n_signals, n_bins, n_frames) to float32 (n_signals, n_samples).");
  m.def("cqt_modulus_adjoint", &cqt_modulus_adjoint, py::arg("C"), py::arg("grad"),
        py::arg("n_samples"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
        py::arg("bins_per_octave"), py::arg("filter_scale"), py::arg("sparsity"), py::arg("gamma"),
        py::arg("erb_gamma"), py::arg("freqs"), py::arg("window"), py::arg("window_param"),
        py::arg("norm"), py::arg("scale"), py::pos_only(),
        "The gradient of sum(grad * |C|) in the signals of n_samples samples whose transform (constant "
        "padding) is C: complex64 C and float32 or float64 grad (n_signals, n_bins, n_frames, any "
        "strides) to float32 (n_signals, n_samples), A* (grad * C / |C|) with 0 where |C| is 0.");
}

}  // namespace velmorand::core_bindings
