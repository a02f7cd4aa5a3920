#include "bindings/core/core.h"

namespace velmorand::core_bindings {

void add_streams(py::module_&) {}

}  // namespace velmorand::core_bindings
