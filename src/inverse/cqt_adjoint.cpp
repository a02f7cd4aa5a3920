#include "inverse/cqt_adjoint.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "engine/kernel_cache.h"
#include "inverse/half_spectrum_synthesis.h"
#include "inverse/halfband_adjoint.h"
#include "inverse/octave_layout.h"

namespace velmorand::inverse {

namespace {

// Adds the adjoint of one octave's frame transform of c's rows [stage.lo, stage.hi) into
// signal (stage.length samples): frame t, centred on sample t * hop, gets the half spectrum
// Z[m] = sum over the row entries at column m of conj(value) * scale_k * c[k, t], which is
// synthesised and overlap-added; samples outside the signal are dropped, as the forward
// read them as zeros.
void add_octave_adjoint(const CoefficientView& c, const OctaveStage& stage, const OctaveKernel& kernel,
                        const float* row_factors, float* signal) {
  const int32_t n = kernel.n_fft;
  const int32_t n_spec = n / 2 + 1;
  const int32_t half_fft = n / 2;
  HalfSpectrumSynthesis synthesis = make_half_spectrum_synthesis(n);
  std::vector<float> z_re(static_cast<std::size_t>(n_spec)), z_im(static_cast<std::size_t>(n_spec));
  std::vector<float> frame(static_cast<std::size_t>(n));
  const std::size_t row_length = static_cast<std::size_t>(c.n_frames);
  const int64_t length = stage.length;

  for (int32_t t = 0; t < c.n_frames; ++t) {
    std::fill(z_re.begin(), z_re.end(), 0.0f);
    std::fill(z_im.begin(), z_im.end(), 0.0f);
    bool any = false;
    for (int32_t r = 0; r < kernel.n_rows; ++r) {
      const std::size_t at = static_cast<std::size_t>(stage.lo + r) * row_length + static_cast<std::size_t>(t);
      const float factor = row_factors[r];
      const float a = c.re[at] * factor, b = c.im[at] * factor;
      if (a == 0.0f && b == 0.0f) continue;
      any = true;
      for (int32_t e = kernel.row_offsets[r]; e < kernel.row_offsets[r + 1]; ++e) {
        const float v_re = kernel.values[e].real(), v_im = kernel.values[e].imag();
        const int32_t m = kernel.columns[e];
        // conj(v) * (a + i b)
        z_re[m] += v_re * a + v_im * b;
        z_im[m] += v_re * b - v_im * a;
      }
    }
    if (!any) continue;
    synthesize_half_spectrum(synthesis, z_re.data(), z_im.data(), frame.data());
    const int64_t start = int64_t{t} * stage.hop - half_fft;
    const int64_t begin = std::max<int64_t>(0, -start);
    const int64_t end = std::min<int64_t>(n, length - start);
    for (int64_t j = begin; j < end; ++j) signal[start + j] += frame[j];
  }
}

}  // namespace

std::vector<float> compute_cqt_adjoint(const CoefficientView& c, const CqtParams& params,
                                       int64_t n_samples, const float* bin_weights) {
  const OctaveLayout layout = plan_octave_layout(params, n_samples);
  if (c.n_bins != params.n_bins) {
    throw std::invalid_argument("the coefficients have " + std::to_string(c.n_bins) +
                                " bins, the request n_bins " + std::to_string(params.n_bins));
  }
  if (c.n_frames < 0 || c.n_frames > layout.n_frames) {
    throw std::invalid_argument("the coefficients have " + std::to_string(c.n_frames) +
                                " frames, more than the " + std::to_string(layout.n_frames) +
                                " of the transform of " + std::to_string(n_samples) + " samples");
  }

  const int32_t n_octaves = static_cast<int32_t>(layout.octaves.size());
  std::vector<float> signal, below;
  std::vector<float> row_factors;
  for (int32_t o = n_octaves - 1; o >= 0; --o) {
    const OctaveStage& stage = layout.octaves[o];
    if (o == n_octaves - 1) {
      signal.assign(static_cast<std::size_t>(stage.length), 0.0f);
    } else if (stage.halve_after) {
      below.swap(signal);
      signal.resize(static_cast<std::size_t>(stage.length));
      decimate_by_two_adjoint(below.data(), stage.length, signal.data());
    }
    const OctaveKernel& kernel =
        request_octave_kernel(layout.bank, params, stage.lo, stage.hi, stage.sr, layout.base_sr);
    row_factors.resize(static_cast<std::size_t>(kernel.n_rows));
    for (int32_t r = 0; r < kernel.n_rows; ++r) {
      const int32_t k = stage.lo + r;
      row_factors[r] = bin_weights ? layout.bin_scales[k] * bin_weights[k] : layout.bin_scales[k];
    }
    add_octave_adjoint(c, stage, kernel, row_factors.data(), signal.data());
  }
  for (auto it = layout.early_lengths.rbegin(); it != layout.early_lengths.rend(); ++it) {
    below.swap(signal);
    signal.resize(static_cast<std::size_t>(*it));
    decimate_by_two_adjoint(below.data(), *it, signal.data());
  }
  return signal;
}

}  // namespace velmorand::inverse
