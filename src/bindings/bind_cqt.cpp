// cqt_complex: the complex transform as a complex64 array (bins, frames).
#include "bindings/arrays.h"
#include "bindings/engine_call.h"
#include "engine/block_pipeline.h"

namespace velmorand::bindings {

namespace {

ComplexArray cqt_complex(const SignalArray& y, double sr, int32_t hop, double fmin, int32_t n_bins,
                         int32_t bins_per_octave) {
  const SignalView signal = view_signal(y);
  // The engine puts the default in place of an fmin not above 0.
  const CqtPlan plan = plan_fixed_request(sr, hop, fmin, n_bins, bins_per_octave, signal.n_samples);

  const int64_t n_frames = plan.n_frames;
  ComplexArray out({py::ssize_t{plan.params.n_bins}, py::ssize_t{n_frames}});
  // std::complex<float> is two adjacent floats, real part first: the engine writes both parts
  // of every coefficient in place, so the call holds no planes of its own.
  FrameSink sink;
  sink.re = reinterpret_cast<float*>(out.mutable_data());
  sink.im = sink.re + 1;
  sink.step = 2;
  sink.stride = 2 * n_frames;
  run_engine([&] { compute_cqt_into(signal.samples, plan, sink); });
  return out;
}

}  // namespace

void add_cqt(py::module_& m) {
  m.def("cqt_complex", &cqt_complex, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
        py::arg("n_bins"), py::arg("bins_per_octave"));
}

}  // namespace velmorand::bindings
