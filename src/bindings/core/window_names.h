// The engine's windows by the names the package passes (scipy's, aliases already resolved in
// Python): one table for every binding that takes a window.
#pragma once

#include <string>
#include <vector>

#include "engine/window.h"

namespace velmorand::core_bindings {

// The window called name; std::invalid_argument naming it when there is none.
WindowKind window_kind_of(const std::string& name);

// Every window's name, in the order of WindowKind (index i names WindowKind(i)).
std::vector<std::string> window_name_list();

// The pad modes' names, in the order of PadMode.
std::vector<std::string> pad_mode_name_list();

}  // namespace velmorand::core_bindings
