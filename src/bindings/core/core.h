// The package's second extension module, velmorand._core: the engine's options, streams,
// inverse, approximate transforms, tuning and runtime controls, beyond the bare module's three
// fixed entry points. Each subsystem registers its functions from a file of its own.
//
// Every function and constructor here takes its arguments by position alone (py::pos_only()
// after the last one): pybind11 3.1's keyword matching interns each parameter name on every
// keyword call without checking the result, and dereferences NULL when memory runs out. The
// package calls these positionally, a call by position never reaches that lookup, and a keyword
// call raises TypeError, so that none creeps back in. The names stay, for signatures and
// error messages.
#pragma once

#include <pybind11/pybind11.h>

namespace velmorand::core_bindings {

namespace py = pybind11;

void add_runtime(py::module_& m);     // versions, SIMD path, thread controls
void add_transforms(py::module_& m);  // the CQT and VQT with every analysis option
void add_streams(py::module_& m);     // block-wise CQT and chroma streams
void add_tuning(py::module_& m);      // tuning estimation, approximate transforms
void add_inverse(py::module_& m);     // the inverse CQT and phase recovery
void add_adjoint(py::module_& m);     // the transform's adjoint, for gradients
void add_facts(py::module_& m);       // names, defaults and rules the package's checks use
void add_convert(py::module_& m);     // float64 samples narrowed without NumPy's error state
void add_audio_blocks(py::module_& m);  // a file's blocks read and mixed, features kept

}  // namespace velmorand::core_bindings
