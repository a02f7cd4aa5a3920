// The complex transform and its magnitude with every analysis option (variable-Q gamma,
// explicit frequencies, window, norm, scale, pad_mode), and the periodic windows themselves.
// Requests are planned (and so checked) by the engine's plan_cqt_request while the interpreter
// lock is held; the lock is released for the whole numerical work, which runs on that plan.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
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

std::vector<std::string> window_name_list() {
  std::vector<std::string> names(std::size(window_names));
  for (const NamedWindow& w : window_names) names.at(static_cast<std::size_t>(w.kind)) = w.name;
  return names;
}

namespace {

constexpr const char* pad_mode_names[] = {"constant", "edge", "reflect", "wrap"};  // PadMode's order

}  // namespace

std::vector<std::string> pad_mode_name_list() {
  return std::vector<std::string>(std::begin(pad_mode_names), std::end(pad_mode_names));
}

namespace {

using SignalArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

WindowSpec window_of(const std::string& name, double param) {
  WindowSpec spec{window_kind_of(name), param};
  validate_window(spec);
  return spec;
}

PadMode pad_mode_of(const std::string& name) {
  for (std::size_t i = 0; i < std::size(pad_mode_names); ++i) {
    if (name == pad_mode_names[i]) return static_cast<PadMode>(i);
  }
  throw std::invalid_argument("pad_mode must be 'constant', 'edge', 'reflect' or 'wrap', got '" +
                              name + "'");
}

py::array transform_planned(const float* samples, const CqtPlan& plan, bool magnitude,
                            bool double_precision);
py::array batch_planned(const float* samples, int64_t n_signals, const CqtPlan& plan,
                        bool magnitude, bool double_precision);

CqtParams params_of(double sr, int32_t hop, double fmin, int32_t n_bins, int32_t bins_per_octave,
                    double filter_scale, double sparsity, double gamma, bool erb_gamma,
                    std::optional<std::vector<double>> freqs, const std::string& window,
                    double window_param, double norm, bool scale, const std::string& pad_mode,
                    bool check_finite) {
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
  return params;
}

// The package's own message: the samples it refuses are those after float32 conversion.
[[noreturn]] void throw_not_finite() {
  throw std::invalid_argument(
      "y must be finite: it holds NaN or infinite samples (after float32 conversion)");
}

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
  const CqtPlan plan = plan_cqt_request(
      params_of(sr, hop, fmin, n_bins, bins_per_octave, filter_scale, sparsity, gamma, erb_gamma,
                std::move(freqs), window, window_param, norm, scale, pad_mode, check_finite),
      n_samples);
  try {
    return transform_planned(samples, plan, magnitude, double_precision);
  } catch (const NonFiniteSignal&) {
    throw_not_finite();
  }
}

// The (signals, samples) of a batch, checked as every binding of rows checks it.
std::pair<int64_t, int64_t> batch_shape(const SignalArray& y) {
  if (y.ndim() != 2) throw_bad_parameter("y", "two-dimensional (signals, samples)", int64_t{y.ndim()});
  const auto n_samples = static_cast<int64_t>(y.shape(1));
  if (n_samples > max_signal_length) {
    throw_bad_parameter("y", "at most 2147483647 samples per signal", n_samples);
  }
  return {static_cast<int64_t>(y.shape(0)), n_samples};
}

// transform of every row of a (n_signals, n_samples) array in one engine call: shape
// (n_signals, n_bins, n_frames), each row's values those of transform, bit for bit.
py::array transform_rows(const SignalArray& y, double sr, int32_t hop, double fmin, int32_t n_bins,
                         int32_t bins_per_octave, double filter_scale, double sparsity,
                         double gamma, bool erb_gamma, std::optional<std::vector<double>> freqs,
                         const std::string& window, double window_param, double norm, bool scale,
                         const std::string& pad_mode, bool magnitude, bool double_precision,
                         bool check_finite) {
  const auto [n_signals, n_samples] = batch_shape(y);
  const CqtPlan plan = plan_cqt_request(
      params_of(sr, hop, fmin, n_bins, bins_per_octave, filter_scale, sparsity, gamma, erb_gamma,
                std::move(freqs), window, window_param, norm, scale, pad_mode, check_finite),
      n_samples);
  try {
    return batch_planned(y.data(), n_signals, plan, magnitude, double_precision);
  } catch (const NonFiniteSignal&) {
    throw_not_finite();
  }
}

// The single-precision values of a batch, widened into a double-precision array of the same
// shape: the transform itself is single precision in every case.
template <typename Wide, typename Narrow>
py::array widened(const py::array_t<Narrow>& narrow) {
  std::vector<py::ssize_t> shape(narrow.shape(), narrow.shape() + narrow.ndim());
  py::array_t<Wide> out(shape);
  const Narrow* from = narrow.data();
  Wide* to = out.mutable_data();
  for (py::ssize_t i = 0; i < narrow.size(); ++i) to[i] = static_cast<Wide>(from[i]);
  return out;
}

py::array batch_planned(const float* samples, int64_t n_signals, const CqtPlan& plan,
                        bool magnitude, bool double_precision) {
  const auto n_bins = static_cast<py::ssize_t>(plan.params.n_bins);
  const auto n_frames = static_cast<py::ssize_t>(plan.n_frames);
  const auto rows = static_cast<py::ssize_t>(n_signals);
  if (magnitude) {
    py::array_t<float> out({rows, n_bins, n_frames});
    float* to = out.mutable_data();
    bindings::run_engine([&] { compute_cqt_magnitude_batch_into(samples, n_signals, plan, to); });
    return double_precision ? widened<double>(out) : py::array(out);
  }
  py::array_t<std::complex<float>> out({rows, n_bins, n_frames});
  auto* to = reinterpret_cast<float*>(out.mutable_data());  // real part first, then imaginary
  std::vector<FrameSink> sinks(static_cast<std::size_t>(n_signals));
  for (std::size_t s = 0; s < sinks.size(); ++s) {
    sinks[s].re = to + 2 * static_cast<int64_t>(s) * n_bins * n_frames;
    sinks[s].im = sinks[s].re + 1;
    sinks[s].step = 2;
    sinks[s].stride = 2 * n_frames;
  }
  bindings::run_engine([&] { compute_cqt_batch_into(samples, n_signals, plan, sinks.data()); });
  return double_precision ? widened<std::complex<double>>(out) : py::array(out);
}

// For a gradient's forward pass: the complex transform of every row of y and its magnitude,
// in one engine pass, as (C, magnitude). C is complex64 (n_signals, n_bins, n_frames), the
// values of transform_rows' complex output; magnitude those of its magnitude output (float64
// with double_precision), both bit for bit.
py::tuple transform_rows_and_magnitude(const SignalArray& y, double sr, int32_t hop, double fmin,
                                       int32_t n_bins, int32_t bins_per_octave,
                                       double filter_scale, double sparsity, double gamma,
                                       bool erb_gamma, std::optional<std::vector<double>> freqs,
                                       const std::string& window, double window_param,
                                       double norm, bool scale, const std::string& pad_mode,
                                       bool double_precision, bool check_finite) {
  const auto [n_signals, n_samples] = batch_shape(y);
  const CqtPlan plan = plan_cqt_request(
      params_of(sr, hop, fmin, n_bins, bins_per_octave, filter_scale, sparsity, gamma, erb_gamma,
                std::move(freqs), window, window_param, norm, scale, pad_mode, check_finite),
      n_samples);
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n_signals), py::ssize_t{plan.params.n_bins},
                                       static_cast<py::ssize_t>(plan.n_frames)};
  py::array_t<std::complex<float>> complex(shape);
  py::array_t<float> magnitude(shape);
  auto* c = reinterpret_cast<float*>(complex.mutable_data());
  float* m = magnitude.mutable_data();
  try {
    bindings::run_engine(
        [&] { compute_cqt_complex_and_magnitude_batch_into(y.data(), n_signals, plan, c, m); });
  } catch (const NonFiniteSignal&) {
    throw_not_finite();
  }
  return py::make_tuple(complex, double_precision ? widened<double>(magnitude) : py::array(magnitude));
}

// The transforms of every row of y (n_signals, n_samples) for requests that differ only in
// fmin and freqs (a harmonic transform's): one array (n_signals, n_requests, n_bins, n_frames)
// when their frame counts agree, else a list of one (n_signals, n_bins, n_frames) array per
// request; each row's values those of transform, bit for bit. The rows are halved once for all
// the requests while the stages of the batch take at most a quarter of the memory budget;
// beyond that, each request decimates on its own.
py::object transform_shared_rows(const SignalArray& y, const std::vector<double>& fmins,
                               const std::vector<std::optional<std::vector<double>>>& freqs,
                               double sr, int32_t hop, int32_t n_bins, int32_t bins_per_octave,
                               double filter_scale, double sparsity, double gamma, bool erb_gamma,
                               const std::string& window, double window_param, double norm,
                               bool scale, const std::string& pad_mode, bool magnitude,
                               bool double_precision, bool check_finite) {
  const auto [n_signals, n_samples] = batch_shape(y);
  if (fmins.empty() || freqs.size() != fmins.size()) {
    throw std::invalid_argument("fmins and freqs must hold one entry per request, at least one");
  }
  std::vector<CqtPlan> plans;
  plans.reserve(fmins.size());
  for (std::size_t p = 0; p < fmins.size(); ++p) {
    plans.push_back(plan_cqt_request(
        params_of(sr, hop, fmins[p], n_bins, bins_per_octave, filter_scale, sparsity, gamma,
                  erb_gamma, freqs[p], window, window_param, norm, scale, pad_mode, check_finite),
        n_samples));
  }
  const auto n_plans = static_cast<int32_t>(plans.size());
  const double stage_bytes = static_cast<double>(shared_stage_floats(plans.data(), n_plans)) *
                             static_cast<double>(n_signals) * sizeof(float);
  py::list results;
  if (stage_bytes > 0.25 * memory_budget_bytes()) {
    for (const CqtPlan& plan : plans) {
      try {
        results.append(batch_planned(y.data(), n_signals, plan, magnitude, double_precision));
      } catch (const NonFiniteSignal&) {
        throw_not_finite();
      }
    }
    return results;
  }
  // Single precision first, written straight by the pipelines; widened afterwards if asked.
  // When every request has the same frames (the usual case), all go into one array
  // (n_signals, n_plans, n_bins, n_frames), the harmonic transform's own layout, so that no
  // stacking copies them again.
  bool one_array = true;
  for (const CqtPlan& plan : plans) one_array = one_array && plan.n_frames == plans[0].n_frames;
  std::vector<py::array> narrow;
  std::vector<int64_t> offsets(static_cast<std::size_t>(n_plans * n_signals));  // in values
  const auto make = [&](std::vector<py::ssize_t> shape) {
    if (magnitude) {
      narrow.push_back(py::array_t<float>(shape));
    } else {
      narrow.push_back(py::array_t<std::complex<float>>(shape));
    }
  };
  const int64_t plane = int64_t{n_bins};
  if (one_array) {
    make({static_cast<py::ssize_t>(n_signals), static_cast<py::ssize_t>(n_plans), py::ssize_t{n_bins},
          static_cast<py::ssize_t>(plans[0].n_frames)});
  }
  for (int32_t p = 0; p < n_plans; ++p) {
    const int64_t n_frames = plans[p].n_frames;
    if (!one_array) {
      make({static_cast<py::ssize_t>(n_signals), py::ssize_t{n_bins}, static_cast<py::ssize_t>(n_frames)});
    }
    for (int64_t i = 0; i < n_signals; ++i) {
      offsets[static_cast<std::size_t>(p * n_signals + i)] =
          (one_array ? i * n_plans + p : i) * plane * n_frames;
    }
  }
  std::vector<FrameSink> sinks(static_cast<std::size_t>(n_plans * n_signals));
  std::vector<MagnitudeRows> rows(sinks.size());
  for (int32_t p = 0; p < n_plans; ++p) {
    const int64_t n_frames = plans[p].n_frames;
    auto* base = static_cast<float*>(narrow[one_array ? 0 : static_cast<std::size_t>(p)].mutable_data());
    for (int64_t i = 0; i < n_signals; ++i) {
      const std::size_t at = static_cast<std::size_t>(p * n_signals + i);
      FrameSink& sink = sinks[at];
      if (magnitude) {
        rows[at] = MagnitudeRows{base + offsets[at], n_frames};
        sink = magnitude_sink(rows[at]);
      } else {
        sink.re = base + 2 * offsets[at];
        sink.im = sink.re + 1;
        sink.step = 2;
        sink.stride = 2 * n_frames;
      }
    }
  }
  try {
    bindings::run_engine([&] { compute_cqt_shared_into(y.data(), n_signals, plans.data(), n_plans, sinks.data()); });
  } catch (const NonFiniteSignal&) {
    throw_not_finite();
  }
  for (py::array& a : narrow) {
    if (!double_precision) {
      results.append(a);
    } else if (magnitude) {
      results.append(widened<double>(py::array_t<float>(a)));
    } else {
      results.append(widened<std::complex<double>>(py::array_t<std::complex<float>>(a)));
    }
  }
  if (one_array) return results[0];
  return results;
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

// cqt and cqt_rows take the same arguments, declared once.
template <typename Function>
void def_transform(py::module_& m, const char* name, Function function, const char* doc) {
  m.def(name, function, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
        py::arg("n_bins"), py::arg("bins_per_octave"), py::arg("filter_scale") = 1.0,
        py::arg("sparsity") = 0.01, py::arg("gamma") = 0.0, py::arg("erb_gamma") = false,
        py::arg("freqs") = py::none(), py::arg("window") = "hann", py::arg("window_param") = 0.0,
        py::arg("norm") = 1.0, py::arg("scale") = true, py::arg("pad_mode") = "constant",
        py::arg("magnitude") = false, py::arg("double_precision") = false,
        py::arg("check_finite") = false, py::pos_only(), doc);
}

}  // namespace

void add_transforms(py::module_& m) {
  def_transform(m, "cqt", &transform,
                "The constant- or variable-Q transform of one signal with every analysis option: "
                "complex (or its magnitude with magnitude=True), shape (n_bins, n_frames). norm 0 "
                "means no normalisation of the filters; freqs replaces the equal-tempered centre "
                "frequencies. double_precision widens the single-precision result to complex128 or "
                "float64. check_finite refuses (ValueError) a signal holding NaN or infinity, "
                "scanned by the transform's threads.");
  def_transform(m, "cqt_rows", &transform_rows,
                "cqt of every row of y (n_signals, n_samples) in one call, shape (n_signals, "
                "n_bins, n_frames): the rows share the engine's threads as ranges of (signal, "
                "frames), and each row's values are cqt's of that row, bit for bit.");
  m.def("cqt_rows_and_magnitude", &transform_rows_and_magnitude, py::arg("y"), py::arg("sr"),
        py::arg("hop"), py::arg("fmin"), py::arg("n_bins"), py::arg("bins_per_octave"),
        py::arg("filter_scale"), py::arg("sparsity"), py::arg("gamma"), py::arg("erb_gamma"),
        py::arg("freqs"), py::arg("window"), py::arg("window_param"), py::arg("norm"),
        py::arg("scale"), py::arg("pad_mode"), py::arg("double_precision"),
        py::arg("check_finite"), py::pos_only(),
        "cqt_rows of y, complex and magnitude from one pass, as (C, magnitude): C complex64 and "
        "the magnitude float32 (float64 with double_precision), each bit for bit what cqt_rows "
        "gives for it. For a gradient's forward pass, which keeps C for the backward pass.");
  m.def("cqt_shared_rows", &transform_shared_rows, py::arg("y"), py::arg("fmins"), py::arg("freqs"),
        py::arg("sr"), py::arg("hop"), py::arg("n_bins"), py::arg("bins_per_octave"),
        py::arg("filter_scale"), py::arg("sparsity"), py::arg("gamma"), py::arg("erb_gamma"),
        py::arg("window"), py::arg("window_param"), py::arg("norm"), py::arg("scale"),
        py::arg("pad_mode"), py::arg("magnitude"), py::arg("double_precision"),
        py::arg("check_finite"), py::pos_only(),
        "cqt_rows of y for requests that differ only in fmin and freqs (one entry each): one "
        "array (n_signals, n_requests, n_bins, n_frames) when every request has the same frames, "
        "else a list of one (n_signals, n_bins, n_frames) array per request. Every row is halved "
        "once for all the requests; the values are cqt's of each row, bit for bit.");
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
