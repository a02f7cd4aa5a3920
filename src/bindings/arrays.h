// The bindings' shared pieces: the array types of the three entry points, the view of the
// signal taken from y, and the
// conversion of the engine's results into new NumPy arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>

#include "chroma/float_matrix.h"
#include "engine/cqt.h"
#include "engine/validate.h"

namespace velmorand::bindings {

namespace py = pybind11;

// y: anything NumPy turns into an array; a C-contiguous native float32 array is used as is,
// everything else becomes a C-contiguous float32 copy.
using SignalArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using FloatArray = py::array_t<float, py::array::forcecast>;
using ComplexArray = py::array_t<std::complex<float>, py::array::forcecast>;

// The samples of y, all its elements in row-major order as one signal. Holds y's buffer export
// for as long as it lives, so y can be neither freed nor resized while the engine reads it.
// Make and destroy it with the lock held.
struct SignalView {
  py::buffer_info buffer;
  const float* samples = nullptr;
  int64_t n_samples = 0;
};

// Requests y's buffer. Throws std::invalid_argument naming y when it has more elements than the
// engine counts (max_signal_length).
SignalView view_signal(const SignalArray& y);

// The plan of one transform of n_samples with the entry points' fixed analysis (the defaults
// of CqtParams for every other field), from the engine's plan_cqt_request: checked and designed
// in one step, with the lock held, so that a bad request fails before the lock is released
// (std::invalid_argument naming the parameter, std::length_error "vector", RequestTooLarge),
// and the engine then runs on this plan without checking or designing the request again.
CqtPlan plan_fixed_request(double sr, int32_t hop, double fmin, int32_t n_bins,
                           int32_t bins_per_octave, int64_t n_samples);

// New owning C-contiguous arrays of shape (rows, cols); need the lock.
// Uninitialised, for the engine to fill.
FloatArray new_float_array(int64_t rows, int64_t cols);
// One block copy of the matrix's data.
FloatArray matrix_to_array(const FloatMatrix& matrix);

// Registration of the entry points, in the module's attribute order.
void add_chroma(py::module_& m);  // chroma_cqt, cqt_magnitude
void add_cqt(py::module_& m);     // cqt_complex

}  // namespace velmorand::bindings
