// cqt_complex: the complex transform as a complex64 array (bins, frames).
#include "bindings/arrays.h"
#include "engine/validate.h"

namespace velmorand::bindings {

namespace {

ComplexArray cqt_complex(const SignalArray& y, double sr, int32_t hop, double fmin, int32_t n_bins,
                         int32_t bins_per_octave) {
  const SignalView signal = view_signal(y);
  CqtParams params;
  params.sr = sr;
  params.hop = hop;
  params.fmin = fmin;  // the engine puts the default in place of a value not above 0
  params.n_bins = n_bins;
  params.bins_per_octave = bins_per_octave;
  validate_cqt_request(params, signal.n_samples);

  CqtResult cqt;
  {
    py::gil_scoped_release unlocked;
    cqt = compute_cqt(signal.samples, signal.n_samples, params);
  }
  return cqt_to_array(cqt);
}

}  // namespace

void add_cqt(py::module_& m) {
  m.def("cqt_complex", &cqt_complex, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
        py::arg("n_bins"), py::arg("bins_per_octave"));
}

}  // namespace velmorand::bindings
