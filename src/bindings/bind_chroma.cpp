// cqt_magnitude and chroma_cqt: the modulus of the transform and its chromagram, as float32
// arrays (bins, frames) and (n_chroma, frames).
#include <cstdint>
#include <limits>
#include <string>

#include "bindings/arrays.h"
#include "bindings/engine_call.h"
#include "chroma/fold_chroma.h"
#include "chroma/magnitude.h"
#include "engine/validate.h"

namespace velmorand::bindings {

namespace {

FloatArray cqt_magnitude(const SignalArray& y, double sr, int32_t hop, double fmin, int32_t n_bins,
                         int32_t bins_per_octave) {
  const SignalView signal = view_signal(y);
  const CqtPlan plan = plan_fixed_request(sr, hop, fmin, n_bins, bins_per_octave, signal.n_samples);

  // The engine writes the moduli straight into the array: the call holds no copy of them.
  FloatArray out = new_float_array(plan.params.n_bins, plan.n_frames);
  float* to = out.mutable_data();
  run_engine([&] { compute_cqt_magnitude_into(signal.samples, plan, to); });
  return out;
}

// The chroma-specific limits, checked before the transform's own so that each message names a
// parameter of chroma_cqt rather than the n_bins it derives. A negative product is left to the
// engine, which refuses it with its length error.
int32_t chroma_bin_count(int32_t bins_per_octave, int32_t n_octaves) {
  if (n_octaves == 0) throw_bad_parameter("n_octaves", "other than 0", int64_t{n_octaves});
  const int64_t n_bins = int64_t{bins_per_octave} * n_octaves;
  if (n_bins > std::numeric_limits<int32_t>::max() ||
      n_bins < std::numeric_limits<int32_t>::min()) {
    throw_bad_parameter("bins_per_octave * n_octaves", "a 32-bit signed integer", n_bins);
  }
  if (n_bins >= 0) {
    if (bins_per_octave < 1) {
      throw_bad_parameter("bins_per_octave", "at least 1", int64_t{bins_per_octave});
    }
    if (n_bins < 2) throw_bad_parameter("bins_per_octave * n_octaves", "at least 2", n_bins);
  }
  return static_cast<int32_t>(n_bins);
}

FloatArray chroma_cqt(const SignalArray& y, double sr, int32_t hop, int32_t bins_per_octave,
                      int32_t n_octaves, int32_t n_chroma, double fmin) {
  const SignalView signal = view_signal(y);
  // The fold needs the frequency the bank really starts at (NaN fails the test too).
  const double effective_fmin = fmin > 0.0 ? fmin : default_fmin;
  const CqtPlan plan = plan_fixed_request(sr, hop, effective_fmin,
                                          chroma_bin_count(bins_per_octave, n_octaves),
                                          bins_per_octave, signal.n_samples);
  if (n_chroma < 1 || n_chroma > bins_per_octave) {
    const std::string range =
        "between 1 and bins_per_octave (" + std::to_string(bins_per_octave) + ")";
    throw_bad_parameter("n_chroma", range.c_str(), int64_t{n_chroma});
  }

  FloatMatrix chroma;
  run_engine([&] {
    const FloatMatrix magnitude = compute_cqt_magnitude(signal.samples, plan);
    chroma = fold_chroma(magnitude, bins_per_octave, n_chroma, effective_fmin);
  });
  return matrix_to_array(chroma);
}

}  // namespace

void add_chroma(py::module_& m) {
  m.def("chroma_cqt", &chroma_cqt, py::arg("y"), py::arg("sr"), py::arg("hop"),
        py::arg("bins_per_octave"), py::arg("n_octaves"), py::arg("n_chroma"), py::arg("fmin"));
  m.def("cqt_magnitude", &cqt_magnitude, py::arg("y"), py::arg("sr"), py::arg("hop"),
        py::arg("fmin"), py::arg("n_bins"), py::arg("bins_per_octave"));
}

}  // namespace velmorand::bindings
