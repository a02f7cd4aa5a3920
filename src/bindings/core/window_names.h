// The engine's windows by the names the package passes (scipy's, aliases already resolved in
// Python): one table for every binding that takes a window.
#pragma once

#include <string>

#include "engine/window.h"

namespace velmorand::core_bindings {

// The window called name; std::invalid_argument naming it when there is none.
WindowKind window_kind_of(const std::string& name);

}  // namespace velmorand::core_bindings
