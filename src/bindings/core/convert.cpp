// Double-precision samples narrowed to the engine's single precision in C++, as NumPy's cast
// gives them (round to nearest; beyond float's range an infinity of the same sign, which the
// package's checks then refuse) but without np.errstate: the package's conversion of every
// float64 signal would otherwise set a context variable, which CPython 3.13.0 can crash on when
// memory runs out.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "bindings/core/core.h"
#include "bindings/engine_call.h"

namespace velmorand::core_bindings {

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The least magnitude that rounds to infinity: halfway between FLT_MAX and 2^128, which rounds
// to the even neighbour, 2^128.
constexpr double overflow_from = 0x1.ffffffp+127;

py::array_t<float> narrow_to_float32(const DoubleArray& y) {
  std::vector<py::ssize_t> shape(y.shape(), y.shape() + y.ndim());
  py::array_t<float> out(shape);
  const double* from = y.data();
  float* to = out.mutable_data();
  const auto n = static_cast<int64_t>(y.size());
  bindings::run_engine([&] {
    constexpr float inf = std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; ++i) {
      const double x = from[i];
      to[i] = std::fabs(x) >= overflow_from ? (x > 0 ? inf : -inf) : static_cast<float>(x);
    }
  });
  return out;
}

}  // namespace

void add_convert(py::module_& m) {
  m.def("narrow_to_float32", &narrow_to_float32, py::arg("y"), py::pos_only(),
        "y as a C-contiguous float32 array of its shape, rounded to nearest as NumPy casts it, "
        "values beyond float32's range infinite; no floating-point state is changed.");
}

}  // namespace velmorand::core_bindings
