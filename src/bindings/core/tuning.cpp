// Tuning estimation for velmorand._tuning (spectral peaks and their histogram) and the
// approximate transforms of velmorand._approx (with the exact transform's window, norm and
// pad_mode), computed with the interpreter lock released; the package checks and names the
// arguments first.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "approx/pseudo_cqt.h"
#include "bindings/core/core.h"
#include "bindings/engine_call.h"
#include "engine/validate.h"
#include "engine/window.h"
#include "tuning/spectral_peaks.h"
#include "tuning/tuning_from_frequencies.h"

namespace velmorand::core_bindings {
namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Packs the settings that both peak-picking entry points hand to the engine. Nothing is checked
// here, so a bad value travels on unchanged.
tuning::PeakOptions peak_options(double sr, int32_t n_fft, int32_t hop, bool center, double fmin,
                                 double fmax, double threshold) {
  tuning::PeakOptions o;
  o.sr = sr;
  o.n_fft = n_fft;
  o.hop = hop;
  o.center = center;
  o.fmin = fmin;
  o.fmax = fmax;
  o.threshold = threshold;
  return o;
}

// Turns collected peaks into the (tuning, count used) pair. Only the length of freqs is passed on,
// so weights must hold one entry per frequency, in the same order. It builds a Python tuple, so
// call it with the interpreter lock held, after the engine run has returned.
py::tuple estimate(const tuning::SpectralPeaks& peaks, double resolution, int32_t bins_per_octave) {
  const tuning::TuningEstimate e = tuning::tuning_from_frequencies(
      peaks.freqs.data(), peaks.weights.data(), static_cast<int64_t>(peaks.freqs.size()), resolution,
      bins_per_octave);
  return py::make_tuple(e.tuning, e.n_used);
}

// signals: (n_signals, n_samples); every signal's peaks join one estimate.
py::tuple tuning_of_signals(const FloatArray& signals, double sr, int32_t n_fft, int32_t hop, bool center,
                            double fmin, double fmax, double threshold, double resolution,
                            int32_t bins_per_octave) {
  // Checked before the shape is read: shape(1) exists only for an array of two or more dimensions.
  if (signals.ndim() != 2) throw py::value_error("y must be passed as a 2-d array of signals");
  const tuning::PeakOptions o = peak_options(sr, n_fft, hop, center, fmin, fmax, threshold);
  const int64_t n_signals = signals.shape(0), n_samples = signals.shape(1);
  // The raw pointer is taken while the lock is still held, so the lambda below touches no Python
  // object. The signals reference keeps the buffer alive during the run.
  const float* data = signals.data();
  tuning::SpectralPeaks all;
  bindings::run_engine([&] { all = tuning::signals_peaks(data, n_signals, n_samples, o); });
  return estimate(all, resolution, bins_per_octave);
}

// spectrograms: (n_spectrograms, n_fft / 2 + 1, n_frames).
py::tuple tuning_of_spectrograms(const FloatArray& spectrograms, double sr, int32_t n_fft, double fmin,
                                 double fmax, double threshold, double resolution, int32_t bins_per_octave) {
  if (spectrograms.ndim() != 3) throw py::value_error("S must be passed as a 3-d array");
  // The division is integral: n_fft 2048 needs 1025 rows, and so does 2049. spectrogram_peaks gets
  // no row count of its own, only n_frames and the options, so n_fft has to agree with the array.
  if (spectrograms.shape(1) != n_fft / 2 + 1)
    throw py::value_error("S must have n_fft // 2 + 1 rows");
  // The caller gives no hop or centring, because the frames already exist; 1 and true merely fill
  // those fields of the shared options.
  const tuning::PeakOptions o = peak_options(sr, n_fft, 1, true, fmin, fmax, threshold);
  const int64_t n = spectrograms.shape(0), n_frames = spectrograms.shape(2);
  // Values in one spectrogram, used as the stride between them. With 1025 rows and 100 frames it
  // is 102500, so spectrogram 2 starts at value 205000. This relies on the C-contiguous layout
  // that FloatArray enforces.
  const int64_t plane = spectrograms.shape(1) * n_frames;
  const float* data = spectrograms.data();
  tuning::SpectralPeaks all;
  bindings::run_engine([&] {
    for (int64_t i = 0; i < n; ++i) {
      tuning::SpectralPeaks p = tuning::spectrogram_peaks(data + i * plane, n_frames, o);
      // Both vectors grow together and in the same order, so that index k still pairs a frequency
      // with its own weight after several spectrograms are joined. With n = 0 both stay empty.
      all.freqs.insert(all.freqs.end(), p.freqs.begin(), p.freqs.end());
      all.weights.insert(all.weights.end(), p.weights.begin(), p.weights.end());
    }
  });
  return estimate(all, resolution, bins_per_octave);
}

// Uses the whole array whatever its shape, since size() counts every element. The null weights
// pointer stands for equal weights of 1.
py::tuple tuning_of_frequencies(const DoubleArray& freqs, double resolution, int32_t bins_per_octave) {
  const tuning::TuningEstimate e =
      tuning::tuning_from_frequencies(freqs.data(), nullptr, freqs.size(), resolution, bins_per_octave);
  return py::make_tuple(e.tuning, e.n_used);
}

// The approximate transforms of one signal: (n_bins, n_frames) float32 magnitudes.
template <FloatMatrix (*transform)(const float*, const CqtPlan&)>
py::array_t<float> approximate(const FloatArray& y, double sr, int32_t hop, double fmin, int32_t n_bins,
                               int32_t bins_per_octave, double filter_scale, double sparsity, bool scale,
                               int32_t pad_mode, int32_t window, double window_param, double norm) {
  if (y.ndim() != 1) throw py::value_error("y must be passed as a 1-d array");
  // The codes follow the order constant, edge, reflect, wrap. The range is checked before the cast
  // to PadMode below, which would accept any integer.
  if (pad_mode < 0 || pad_mode > 3) throw py::value_error("pad_mode must be 0 .. 3");
  // tukey serves as the upper bound, so a WindowKind with a higher code would be refused until
  // this test is changed.
  if (window < 0 || window > static_cast<int32_t>(WindowKind::tukey)) {
    throw py::value_error("window must be a WindowKind code");
  }
  // gamma, erb_gamma, freqs and require_finite keep the defaults of CqtParams, as this binding
  // takes no arguments for them.
  CqtParams params;
  params.sr = sr;
  params.hop = hop;
  params.fmin = fmin;
  params.n_bins = n_bins;
  params.bins_per_octave = bins_per_octave;
  params.filter_scale = filter_scale;
  params.sparsity = sparsity;
  params.scale = scale;
  params.pad_mode = static_cast<PadMode>(pad_mode);
  params.window = WindowSpec{static_cast<WindowKind>(window), window_param};
  validate_window(params.window);
  // 0 is no normalisation; the engine's request check refuses anything but 0, 1, 2 and inf.
  params.norm = norm;
  const float* data = y.data();
  const int64_t n = y.shape(0);
  // Planning comes before the engine run, so a refused request raises before any transform work
  // starts.
  const CqtPlan plan = plan_cqt_request(params, n);
  const FloatMatrix result = bindings::run_engine_for([&] { return transform(data, plan); });
  // Allocated only after the run, both because the shape comes from the result and because
  // creating a Python array needs the interpreter lock.
  py::array_t<float> out({static_cast<py::ssize_t>(result.rows), static_cast<py::ssize_t>(result.cols)});
  if (!result.data.empty())
    std::copy(result.data.begin(), result.data.end(), out.mutable_data());
  return out;
}

// Needs no signal: the split follows from the request alone. Fields not set here, such as sparsity
// and window, keep their CqtParams defaults.
int32_t pseudo_bins(double sr, int32_t hop, double fmin, int32_t n_bins, int32_t bins_per_octave,
                    double filter_scale) {
  CqtParams params;
  params.sr = sr;
  params.hop = hop;
  params.fmin = fmin;
  params.n_bins = n_bins;
  params.bins_per_octave = bins_per_octave;
  params.filter_scale = filter_scale;
  return approx::hybrid_pseudo_bins(params);
}

}  // namespace

// pybind11 matches each py::arg to a C++ parameter by position, so these lists must follow the
// order of the signatures above.
void add_tuning(py::module_& m) {
  m.def("tuning_of_signals", &tuning_of_signals, py::arg("signals"), py::arg("sr"), py::arg("n_fft"),
        py::arg("hop"), py::arg("center"), py::arg("fmin"), py::arg("fmax"), py::arg("threshold"),
        py::arg("resolution"), py::arg("bins_per_octave"), py::pos_only(),
        "(tuning, n_peaks) of the rows of a float32 (n_signals, n_samples) array, one estimate for all.");
  m.def("tuning_of_spectrograms", &tuning_of_spectrograms, py::arg("spectrograms"), py::arg("sr"),
        py::arg("n_fft"), py::arg("fmin"), py::arg("fmax"), py::arg("threshold"), py::arg("resolution"),
        py::arg("bins_per_octave"), py::pos_only(),
        "(tuning, n_peaks) of a float32 (n, n_fft // 2 + 1, n_frames) stack of magnitude spectrograms.");
  m.def("tuning_of_frequencies", &tuning_of_frequencies, py::arg("freqs"), py::arg("resolution"),
        py::arg("bins_per_octave"), py::pos_only(), "(tuning, n_used) of a set of frequencies in Hz, each weighing 1.");
  // The cast spells out the exact function type that the template parameter of approximate
  // expects. This also settles the choice should the name be overloaded.
  m.def("pseudo_cqt", &approximate<static_cast<FloatMatrix (*)(const float*, const CqtPlan&)>(approx::pseudo_cqt_magnitude)>, py::arg("y"), py::arg("sr"), py::arg("hop"),
        py::arg("fmin"), py::arg("n_bins"), py::arg("bins_per_octave"), py::arg("filter_scale"),
        py::arg("sparsity"), py::arg("scale"), py::arg("pad_mode"), py::arg("window") = 0,
        py::arg("window_param") = 0.0, py::arg("norm") = 1.0, py::pos_only(),
        "Pseudo constant-Q magnitude of a float32 signal, (n_bins, n_frames) float32.");
  // Shares its signature with pseudo_cqt through approximate, so a parameter added there must be
  // added to both argument lists.
  m.def("hybrid_cqt", &approximate<static_cast<FloatMatrix (*)(const float*, const CqtPlan&)>(approx::hybrid_cqt_magnitude)>, py::arg("y"), py::arg("sr"), py::arg("hop"),
        py::arg("fmin"), py::arg("n_bins"), py::arg("bins_per_octave"), py::arg("filter_scale"),
        py::arg("sparsity"), py::arg("scale"), py::arg("pad_mode"), py::arg("window") = 0,
        py::arg("window_param") = 0.0, py::arg("norm") = 1.0, py::pos_only(),
        "Hybrid constant-Q magnitude of a float32 signal, (n_bins, n_frames) float32.");
  m.def("hybrid_pseudo_bins", &pseudo_bins, py::arg("sr"), py::arg("hop"), py::arg("fmin"), py::arg("n_bins"),
        py::arg("bins_per_octave"), py::arg("filter_scale"), py::pos_only(),
        "How many top bins hybrid_cqt takes from the pseudo transform.");
}

}  // namespace velmorand::core_bindings
