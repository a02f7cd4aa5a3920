// The streams of velmorand._core: one class around the engine's CqtStream that returns each
// call's frames as the complex transform, its magnitude or its chromagram. The Python class in
// velmorand._stream checks the arguments; this layer releases the interpreter lock around the
// engine's work and refuses a second thread that enters a stream already in use.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <atomic>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/core/core.h"
#include "bindings/engine_call.h"
#include "chroma/fold_chroma.h"
#include "chroma/magnitude.h"
#include "engine/cqt_stream.h"

namespace velmorand::core_bindings {

namespace {

enum class StreamKind { complex, magnitude, chroma };

using BlockArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

struct StreamBinding {
  CqtStream stream;
  StreamKind kind = StreamKind::complex;
  int32_t n_chroma = 12;
  std::atomic<bool> busy{false};
  // Set when Ctrl-C stopped a call part-way: the state may then hold half a block.
  bool interrupted = false;
};

// Marks the stream in use for one call; a concurrent call from another thread is refused
// rather than left to corrupt the state.
class InUse {
 public:
  explicit InUse(StreamBinding& binding) : binding_(binding) {
    if (binding_.busy.exchange(true)) {
      throw std::runtime_error("the stream is in use by another thread; use one stream per thread");
    }
  }
  ~InUse() { binding_.busy.store(false); }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  StreamBinding& binding_;
};

// Runs one call's work on the stream's state through the engine-call path (Ctrl-C, exit). An
// interrupt may stop the work part-way through a block, so an interrupted stream refuses every
// later call instead of returning frames that no longer match the signal.
template <class Work>
CqtResult run_on_stream(StreamBinding& binding, Work&& work) {
  if (binding.interrupted) {
    throw std::runtime_error("the stream was interrupted part-way through a block; open a new one");
  }
  try {
    return bindings::run_engine_for(std::forward<Work>(work));
  } catch (py::error_already_set&) {
    binding.interrupted = true;
    throw;
  }
}

// The engine's output of one call as the array of its kind. Needs the lock.
py::array to_array(const StreamBinding& binding, const CqtResult& frames) {
  const py::ssize_t rows = frames.n_bins, cols = frames.n_frames;
  const std::size_t n = frames.real.size();
  if (binding.kind == StreamKind::complex) {
    py::array_t<std::complex<float>> out({rows, cols});
    std::complex<float>* to = out.mutable_data();
    for (std::size_t i = 0; i < n; ++i) to[i] = {frames.real[i], frames.imag[i]};
    return out;
  }
  FloatMatrix magnitude;
  magnitude.rows = frames.n_bins;
  magnitude.cols = frames.n_frames;
  magnitude.data.resize(n);
  complex_magnitude(frames.real.data(), frames.imag.data(), magnitude.data.data(), static_cast<int64_t>(n));
  if (binding.kind == StreamKind::chroma) {
    const CqtParams& p = binding.stream.pipeline.params;
    magnitude = fold_chroma(magnitude, p.bins_per_octave, binding.n_chroma, p.fmin);
  }
  py::array_t<float> out({static_cast<py::ssize_t>(magnitude.rows), static_cast<py::ssize_t>(magnitude.cols)});
  if (!magnitude.data.empty()) {
    std::memcpy(out.mutable_data(), magnitude.data.data(), magnitude.data.size() * sizeof(float));
  }
  return out;
}

std::unique_ptr<StreamBinding> open_stream(double sr, int32_t hop, double fmin, int32_t n_bins,
                                           int32_t bins_per_octave, double filter_scale,
                                           double sparsity, int32_t window, double window_param,
                                           double norm, bool scale, double gamma, int32_t pad_mode,
                                           const std::string& kind, int32_t n_chroma, bool erb_gamma,
                                           std::optional<std::vector<double>> freqs) {
  auto binding = std::make_unique<StreamBinding>();
  if (kind == "complex") {
    binding->kind = StreamKind::complex;
  } else if (kind == "magnitude") {
    binding->kind = StreamKind::magnitude;
  } else if (kind == "chroma") {
    binding->kind = StreamKind::chroma;
    if (n_chroma < 1 || n_chroma > bins_per_octave) {
      throw std::invalid_argument("n_chroma must be between 1 and bins_per_octave (" +
                                  std::to_string(bins_per_octave) + "), got " + std::to_string(n_chroma));
    }
  } else {
    throw std::invalid_argument("kind must be 'complex', 'magnitude' or 'chroma', got '" + kind + "'");
  }
  if (pad_mode < 0 || pad_mode > static_cast<int32_t>(PadMode::wrap)) {
    throw std::invalid_argument("pad_mode out of range");
  }
  if (window < 0 || window > static_cast<int32_t>(WindowKind::tukey)) {
    throw std::invalid_argument("window out of range");
  }
  binding->n_chroma = n_chroma;
  CqtParams p;
  p.sr = sr;
  p.hop = hop;
  // The chroma fold needs the frequency the bank really starts at.
  p.fmin = fmin > 0.0 ? fmin : default_fmin;
  p.n_bins = n_bins;
  p.bins_per_octave = bins_per_octave;
  p.filter_scale = filter_scale;
  p.sparsity = sparsity;
  p.window = WindowSpec{static_cast<WindowKind>(window), window_param};
  p.norm = norm;
  p.scale = scale;
  p.gamma = gamma;
  p.erb_gamma = erb_gamma;
  // Explicit centre frequencies (a variable-Q transform's intervals) replace the tempered ones.
  if (freqs) p.freqs = std::move(*freqs);
  p.pad_mode = static_cast<PadMode>(pad_mode);
  // A first request may build its kernels.
  bindings::run_engine([&] { binding->stream = open_cqt_stream(p); });
  return binding;
}

py::array process(StreamBinding& binding, const BlockArray& block) {
  InUse in_use(binding);
  if (block.ndim() != 1) throw std::invalid_argument("block must be one-dimensional");
  const CqtResult frames = run_on_stream(
      binding, [&] { return process_cqt_stream(binding.stream, block.data(), block.shape(0)); });
  return to_array(binding, frames);
}

py::array flush(StreamBinding& binding) {
  InUse in_use(binding);
  const CqtResult frames = run_on_stream(binding, [&] { return flush_cqt_stream(binding.stream); });
  return to_array(binding, frames);
}

}  // namespace

void add_streams(py::module_& m) {
  py::class_<StreamBinding>(m, "CqtStreamEngine",
                            "The engine's block-wise transform; velmorand.CqtStream and "
                            "velmorand.ChromaStream are its documented faces.")
      .def(py::init(&open_stream), py::arg("sr"), py::arg("hop"), py::arg("fmin"), py::arg("n_bins"),
           py::arg("bins_per_octave"), py::arg("filter_scale"), py::arg("sparsity"), py::arg("window"),
           py::arg("window_param"), py::arg("norm"), py::arg("scale"), py::arg("gamma"),
           py::arg("pad_mode"), py::arg("kind"), py::arg("n_chroma"),
           py::arg("erb_gamma") = false, py::arg("freqs") = py::none())
      .def("process", &process, py::arg("block"))
      .def("flush", &flush)
      .def_property_readonly("latency", [](const StreamBinding& b) { return cqt_stream_latency(b.stream); })
      .def_property_readonly("flushed", [](const StreamBinding& b) { return b.stream.flushed; })
      .def_property_readonly("samples_seen", [](const StreamBinding& b) { return b.stream.pipeline.n_input; })
      .def_property_readonly("frames_returned", [](const StreamBinding& b) { return b.stream.n_emitted; });
}

}  // namespace velmorand::core_bindings
