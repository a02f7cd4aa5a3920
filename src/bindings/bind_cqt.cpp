// cqt_complex: the complex transform as a complex64 array (bins, frames).
#include "bindings/arrays.h"
#include "bindings/engine_call.h"

namespace velmorand::bindings {

namespace {

ComplexArray cqt_complex(const SignalArray& y, double sr, int32_t hop, double fmin, int32_t n_bins,
                         int32_t bins_per_octave) {
  const SignalView signal = view_signal(y);
  // The engine puts the default in place of an fmin not above 0.
  const CqtParams params =
      checked_cqt_params(sr, hop, fmin, n_bins, bins_per_octave, signal.n_samples);

  CqtResult cqt;
  run_engine([&] { cqt = compute_cqt(signal.samples, signal.n_samples, params); });
  return cqt_to_array(cqt);
}

}  // namespace

void add_cqt(py::module_& m) {
  m.def("cqt_complex", &cqt_complex, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
        py::arg("n_bins"), py::arg("bins_per_octave"));
}

}  // namespace velmorand::bindings
