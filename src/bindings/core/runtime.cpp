// Facts about the running engine that the package reports (show_versions, --version).
#include "bindings/core/core.h"

#include "common/cpu_dispatch.h"

namespace velmorand::core_bindings {

void add_runtime(py::module_& m) {
  m.def(
      "simd_path", [] { return std::string(simd_path_name(active_simd_path())); },
      "Name of the SIMD path the engine's kernels run on in this process.");
}

}  // namespace velmorand::core_bindings
