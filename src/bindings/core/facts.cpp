// The engine's own facts for the package's checks: its window and pad-mode names in the order
// of their enumerations, the default fmin, and the Nyquist rule, so that Python holds no copy.
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bindings/core/core.h"
#include "bindings/core/window_names.h"
#include "engine/cqt.h"
#include "engine/nyquist.h"

namespace velmorand::core_bindings {

void add_facts(py::module_& m) {
  m.attr("WINDOW_NAMES") = py::tuple(py::cast(window_name_list()));
  m.attr("PAD_MODES") = py::tuple(py::cast(pad_mode_name_list()));
  m.attr("DEFAULT_FMIN") = default_fmin;
  m.def("check_below_nyquist", &require_below_nyquist, py::arg("sr"), py::arg("fmin"),
        py::arg("n_bins"), py::arg("bins_per_octave"), py::pos_only(),
        "Raises ValueError unless the highest of n_bins equal-tempered bins from fmin lies below "
        "sr / 2.");
}

}  // namespace velmorand::core_bindings
