// The inverse transform and phase recovery of velmorand._core: icqt (least-squares inverse of
// complex coefficients) and griffinlim_cqt (signals from magnitudes). The package's
// velmorand._inverse checks every argument and shapes the arrays; these take one signal's
// C-contiguous coefficients, build the engine's request, and run with the lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/core/core.h"
#include "bindings/core/window_names.h"
#include "bindings/engine_call.h"
#include "engine/cqt.h"
#include "inverse/griffinlim.h"
#include "inverse/least_squares.h"

namespace velmorand::core_bindings {

namespace {

using ComplexMatrix = py::array_t<std::complex<float>, py::array::c_style | py::array::forcecast>;
using FloatMatrix = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Sets only the fields both inverse calls take as arguments; pad_mode, erb_gamma and freqs keep
// CqtParams's own defaults. Unlike open_stream in the streams, it hands fmin on unchanged.
CqtParams make_params(int32_t n_bins, double sr, int32_t hop, double fmin, int32_t bins_per_octave,
                      double filter_scale, double sparsity, const std::string& window,
                      double window_param, double norm, bool scale, double gamma) {
  CqtParams p;
  p.sr = sr;
  p.hop = hop;
  p.fmin = fmin;
  p.n_bins = n_bins;
  p.bins_per_octave = bins_per_octave;
  p.filter_scale = filter_scale;
  p.sparsity = sparsity;
  p.window = WindowSpec{window_kind_of(window), window_param};
  p.norm = norm;
  p.scale = scale;
  p.gamma = gamma;
  return p;
}

// Must run before shape(0) and shape(1) are read, since a one-dimensional array has no second
// extent to ask for. The exception reaches Python as a ValueError.
void require_matrix(const py::array& a, const char* name) {
  if (a.ndim() != 2) {
    throw std::invalid_argument(std::string(name) + " must have two dimensions (n_bins, n_frames), got " +
                                std::to_string(a.ndim()));
  }
}

// Copies interleaved complex values into separate real and imaginary planes of the same row-major
// order. With 100 frames per bin, bin 2 at frame 5 lands at 2 * 100 + 5 = 205 in both planes. An
// empty matrix gives two empty planes.
inverse::Coefficients split(const ComplexMatrix& c) {
  const std::size_t n = static_cast<std::size_t>(c.size());
  inverse::Coefficients out;
  out.re.resize(n);
  out.im.resize(n);
  // One flat index covers the whole matrix only because ComplexMatrix asks for C order; a strided
  // or transposed input has been converted by pybind11 before it gets here.
  const std::complex<float>* data = c.data();
  for (std::size_t i = 0; i < n; ++i) {
    out.re[i] = data[i].real();
    out.im[i] = data[i].imag();
  }
  return out;
}

// Allocates a NumPy array and so needs the interpreter lock: both callers use it only after
// run_engine has returned.
py::array_t<float> to_array(const std::vector<float>& signal) {
  py::array_t<float> out(static_cast<py::ssize_t>(signal.size()));
  std::copy(signal.begin(), signal.end(), out.mutable_data());
  return out;
}

// Builds the request under the lock, solves inside run_engine, then makes the Python result under
// the lock again. Returns the pair (signal, steps taken), with n_iter and tol handed to refine as
// they came.
py::tuple icqt(const ComplexMatrix& C, double sr, int32_t hop, double fmin, int32_t bins_per_octave,
                        double filter_scale, double sparsity, const std::string& window,
                        double window_param, double norm, bool scale, double gamma, int64_t n_samples,
                        int32_t n_iter, double tol) {
  require_matrix(C, "C");
  const CqtParams params = make_params(static_cast<int32_t>(C.shape(0)), sr, hop, fmin, bins_per_octave,
                                       filter_scale, sparsity, window, window_param, norm, scale, gamma);
  const int32_t n_frames = static_cast<int32_t>(C.shape(1));
  // The coefficients are copied while the lock is still held, so a Python thread that writes to C
  // during the solve cannot change the target.
  const inverse::Coefficients target = split(C);
  // Declared outside the lambda because they carry the results out of it: no Python object may be
  // made while the lock is released.
  std::vector<float> signal;
  int32_t n_steps = 0;
  bindings::run_engine([&] {
    // The problem is built inside the engine call too, so its set-up also runs without holding up
    // other Python threads.
    inverse::InverseProblem problem =
        inverse::make_inverse_problem(params, n_samples, params.n_bins, n_frames);
    // From zero, and only the signal is wanted: its transform is not tracked.
    inverse::Iterate it = inverse::zero_iterate(problem, false);
    n_steps = inverse::refine(problem, target, it, n_iter, tol);
    // The iterate ends with the lambda, so its samples are moved out instead of copied a second
    // time before to_array.
    signal = std::move(it.x);
  });
  return py::make_tuple(to_array(signal), n_steps);
}

// The same three stages as icqt, but starting from the coefficients in initial and returning the
// signal alone, without a step count.
py::array_t<float> griffinlim_cqt(const FloatMatrix& magnitude, const ComplexMatrix& initial, double sr,
                                  int32_t hop, double fmin, int32_t bins_per_octave, double filter_scale,
                                  double sparsity, const std::string& window, double window_param,
                                  double norm, bool scale, double gamma, int64_t n_samples, int32_t n_iter,
                                  double momentum, int32_t steps_per_iter, int32_t final_steps) {
  // Error messages call the magnitudes C, here and in the shape check below, although the
  // binding's own argument is named magnitude.
  require_matrix(magnitude, "C");
  require_matrix(initial, "init");
  // The bin and frame counts below come from magnitude alone, so init has to agree in each
  // dimension. Comparing sizes would not do: (84, 100) and (100, 84) both hold 8400 values.
  if (initial.shape(0) != magnitude.shape(0) || initial.shape(1) != magnitude.shape(1)) {
    throw std::invalid_argument("init must have the shape of C");
  }
  const CqtParams params = make_params(static_cast<int32_t>(magnitude.shape(0)), sr, hop, fmin,
                                       bins_per_octave, filter_scale, sparsity, window, window_param,
                                       norm, scale, gamma);
  const int32_t n_frames = static_cast<int32_t>(magnitude.shape(1));
  const inverse::Coefficients start = split(initial);
  inverse::GriffinLimSettings settings;
  settings.n_iter = n_iter;
  settings.momentum = momentum;
  settings.steps_per_iter = steps_per_iter;
  settings.final_steps = final_steps;
  std::vector<float> signal;
  bindings::run_engine([&] {
    inverse::InverseProblem problem =
        inverse::make_inverse_problem(params, n_samples, params.n_bins, n_frames);
    // Unlike start, which is a private copy, the magnitudes are read through the array's own
    // memory with the lock released. The reference held by the caller's frame keeps that memory
    // alive, but it must not be written to during the call.
    signal = inverse::compute_griffinlim_cqt(problem, magnitude.data(), start, settings);
  });
  return to_array(signal);
}

}  // namespace

// pybind11 pairs each py::arg with a parameter by position, so these lists must follow the C++
// signatures in order and number. The closing pos_only makes every argument positional, leaving
// the names to serve the signature text only.
void add_inverse(py::module_& m) {
  m.def("icqt", &icqt, py::arg("C"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
        py::arg("bins_per_octave"), py::arg("filter_scale"), py::arg("sparsity"), py::arg("window"),
        py::arg("window_param"), py::arg("norm"), py::arg("scale"), py::arg("gamma"), py::arg("n_samples"),
        py::arg("n_iter"), py::arg("tol"), py::pos_only(),
        "Least-squares inverse of one signal's complex64 coefficients (n_bins, n_frames), and the "
        "conjugate-gradient steps it took; the checked form is velmorand.icqt.");
  m.def("griffinlim_cqt", &griffinlim_cqt, py::arg("magnitude"), py::arg("init"), py::arg("sr"),
        py::arg("hop"), py::arg("fmin"), py::arg("bins_per_octave"), py::arg("filter_scale"),
        py::arg("sparsity"), py::arg("window"), py::arg("window_param"), py::arg("norm"), py::arg("scale"),
        py::arg("gamma"), py::arg("n_samples"), py::arg("n_iter"), py::arg("momentum"),
        py::arg("steps_per_iter"), py::arg("final_steps"), py::pos_only(),
        "Fast Griffin-Lim phase recovery of one signal's magnitudes (n_bins, n_frames); the checked "
        "form is velmorand.griffinlim_cqt.");
}

}  // namespace velmorand::core_bindings
