// The complex transform and its magnitude with every analysis option (variable-Q gamma,
// explicit frequencies, window, norm, scale, pad_mode), and the periodic windows themselves.
// Requests are planned (and so checked) by the engine's plan_cqt_request while the interpreter
// lock is held; the lock is released for the whole numerical work, which runs on that plan.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/core/core.h"
#include "bindings/core/window_names.h"
#include "bindings/engine_call.h"
#include "chroma/magnitude.h"
#include "engine/block_pipeline.h"
#include "engine/cqt.h"
#include "engine/finite_scan.h"
#include "engine/octave_plan.h"
#include "engine/validate.h"
#include "engine/kernel_cache.h"
#include "engine/window.h"

namespace velmorand::core_bindings {

namespace {

struct NamedWindow {
  const char* name;
  WindowKind kind;
};

constexpr NamedWindow window_names[] = {
    {"hann", WindowKind::hann},         {"hamming", WindowKind::hamming},
    {"blackman", WindowKind::blackman}, {"blackmanharris", WindowKind::blackmanharris},
    {"nuttall", WindowKind::nuttall},   {"bartlett", WindowKind::bartlett},
    {"boxcar", WindowKind::boxcar},     {"flattop", WindowKind::flattop},
    {"kaiser", WindowKind::kaiser},     {"tukey", WindowKind::tukey},
};

}  // namespace

WindowKind window_kind_of(const std::string& name) {
  for (const NamedWindow& w : window_names) {
    if (name == w.name) return w.kind;
  }
  throw std::invalid_argument("window must be one of hann, hamming, blackman, blackmanharris, "
                              "nuttall, bartlett, boxcar, flattop, kaiser, tukey; got '" +
                              name + "'");
}

namespace {

using SignalArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

WindowSpec window_of(const std::string& name, double param) {
  WindowSpec spec{window_kind_of(name), param};
  validate_window(spec);
  return spec;
}

PadMode pad_mode_of(const std::string& name) {
  if (name == "constant") return PadMode::constant;
  if (name == "edge") return PadMode::edge;
  if (name == "reflect") return PadMode::reflect;
  if (name == "wrap") return PadMode::wrap;
  throw std::invalid_argument("pad_mode must be 'constant', 'edge', 'reflect' or 'wrap', got '" +
                              name + "'");
}

py::array transform_planned(const float* samples, const CqtPlan& plan, bool magnitude,
                            bool double_precision);

// The whole transform of one signal; returns complex64, complex128, float32 or float64 arrays
// (bins, frames) as magnitude and double_precision ask. The numbers are single precision in
// every case: double precision output only widens them.
py::array transform(const SignalArray& y, double sr, int32_t hop, double fmin, int32_t n_bins,
                    int32_t bins_per_octave, double filter_scale, double sparsity, double gamma,
                    bool erb_gamma, std::optional<std::vector<double>> freqs,
                    const std::string& window, double window_param, double norm, bool scale,
                    const std::string& pad_mode, bool magnitude, bool double_precision,
                    bool check_finite) {
  const py::buffer_info buffer = y.request();
  const auto* samples = static_cast<const float*>(buffer.ptr);
  const auto n_samples = static_cast<int64_t>(buffer.size);
  if (n_samples > max_signal_length) {
    throw_bad_parameter("y", "at most 2147483647 elements long", n_samples);
  }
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
  params.window = window_of(window, window_param);
  // NaN and negative norms fail the engine's check; None arrives as 0.
  params.norm = norm;
  params.scale = scale;
  params.pad_mode = pad_mode_of(pad_mode);
  params.require_finite = check_finite;
  const CqtPlan plan = plan_cqt_request(params, n_samples);
  try {
    return transform_planned(samples, plan, magnitude, double_precision);
  } catch (const NonFiniteSignal&) {
    // The package's own message: the samples it refuses are those after float32 conversion.
    throw std::invalid_argument(
        "y must be finite: it holds NaN or infinite samples (after float32 conversion)");
  }
}

// transform on the request's plan: the engine's call and the array it fills.
py::array transform_planned(const float* samples, const CqtPlan& plan, bool magnitude,
                            bool double_precision) {
  const CqtParams& params = plan.params;
  // Single precision goes straight from the pipeline into the array: no result of the
  // engine's own and no copy, so the call's peak is its output plus a few MiB.
  if (!double_precision) {
    const int64_t n_frames = plan.n_frames;
    if (magnitude) {
      py::array_t<float> out({py::ssize_t{params.n_bins}, static_cast<py::ssize_t>(n_frames)});
      float* to = out.mutable_data();
      bindings::run_engine([&] { compute_cqt_magnitude_into(samples, plan, to); });
      return out;
    }
    py::array_t<std::complex<float>> out({py::ssize_t{params.n_bins}, static_cast<py::ssize_t>(n_frames)});
    FrameSink sink;
    sink.re = reinterpret_cast<float*>(out.mutable_data());  // real part first, then imaginary
    sink.im = sink.re + 1;
    sink.step = 2;
    sink.stride = 2 * n_frames;
    bindings::run_engine([&] { compute_cqt_into(samples, plan, sink); });
    return out;
  }

  // Double precision widens the single-precision values on the way out.
  if (magnitude) {
    const FloatMatrix m =
        bindings::run_engine_for([&] { return compute_cqt_magnitude(samples, plan); });
    py::array_t<double> out(std::vector<py::ssize_t>{m.rows, m.cols});
    double* to = out.mutable_data();
    for (std::size_t i = 0; i < m.data.size(); ++i) to[i] = m.data[i];
    return out;
  }
  const CqtResult cqt = bindings::run_engine_for([&] { return compute_cqt(samples, plan); });
  py::array_t<std::complex<double>> out(std::vector<py::ssize_t>{cqt.n_bins, cqt.n_frames});
  auto* to = reinterpret_cast<double*>(out.mutable_data());
  for (std::size_t j = 0; j < cqt.real.size(); ++j) {
    to[2 * j] = cqt.real[j];
    to[2 * j + 1] = cqt.imag[j];
  }
  return out;
}

py::array_t<double> window_points(const std::string& window, double param, int32_t n) {
  if (n < 1) throw_bad_parameter("n", "at least 1", int64_t{n});
  const WindowSpec spec = window_of(window, param);
  py::array_t<double> out(n);
  double* to = out.mutable_data();
  for (int32_t i = 0; i < n; ++i) to[i] = window_value(spec, i, n);
  return out;
}

}  // namespace

void add_transforms(py::module_& m) {
  m.def("cqt", &transform, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
        py::arg("n_bins"), py::arg("bins_per_octave"), py::arg("filter_scale") = 1.0,
        py::arg("sparsity") = 0.01, py::arg("gamma") = 0.0, py::arg("erb_gamma") = false,
        py::arg("freqs") = py::none(), py::arg("window") = "hann", py::arg("window_param") = 0.0,
        py::arg("norm") = 1.0, py::arg("scale") = true, py::arg("pad_mode") = "constant",
        py::arg("magnitude") = false, py::arg("double_precision") = false,
        py::arg("check_finite") = false, py::pos_only(),
        "The constant- or variable-Q transform of one signal with every analysis option: complex "
        "(or its magnitude with magnitude=True), shape (n_bins, n_frames). norm 0 means no "
        "normalisation of the filters; freqs replaces the equal-tempered centre frequencies. "
        "double_precision widens the single-precision result to complex128 or float64. check_finite "
        "refuses (ValueError) a signal holding NaN or infinity, scanned by the transform's threads.");
  m.def("window", &window_points, py::arg("window"), py::arg("param"), py::arg("n"), py::pos_only(),
        "The periodic window of n points the filters use, as float64.");
  m.def(
      "window_bandwidth",
      [](const std::string& window, double param) { return window_bandwidth(window_of(window, param)); },
      py::arg("window"), py::arg("param"), py::pos_only(),
      "Equivalent noise bandwidth of the window in DFT bins, as it enters the bank's cutoff.");
  m.def(
      "all_finite",
      [](const SignalArray& y, bool threads) {
        const py::buffer_info buffer = y.request();
        const auto* samples = static_cast<const float*>(buffer.ptr);
        const auto n = static_cast<int64_t>(buffer.size);
        return bindings::run_engine_for([&] { return all_finite(samples, n, threads); });
      },
      py::arg("y"), py::arg("threads") = true, py::pos_only(),
      "Whether the float32 samples of y hold no NaN and no infinity; with threads, a long y is "
      "scanned on the engine's threads.");
  m.def("kernel_cache_size", &kernel_cache_size,
        "Number of octave kernels built in this process so far.");
}

}  // namespace velmorand::core_bindings
