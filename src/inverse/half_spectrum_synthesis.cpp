#include "inverse/half_spectrum_synthesis.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "fft/fft_ops.h"

namespace velmorand::inverse {

HalfSpectrumSynthesis make_half_spectrum_synthesis(int32_t n) {
  if (n < 1 || n > (int32_t{1} << fft::max_log2n) || (n & (n - 1)) != 0) {
    throw std::invalid_argument("half-spectrum synthesis needs a power of two up to 2^30, got n = " +
                                std::to_string(n));
  }
  HalfSpectrumSynthesis s;
  s.n = n;
  if (n <= 2) return s;
  const int32_t half = n / 2;
  s.half_setup = &fft::get_fft_setup(fft::ceil_log2(half));
  s.twiddle_re.resize(static_cast<std::size_t>(half));
  s.twiddle_im.resize(static_cast<std::size_t>(half));
  constexpr double two_pi = 6.283185307179586;
  for (int32_t k = 0; k < half; ++k) {
    const double phase = (two_pi * k) / n;
    s.twiddle_re[k] = static_cast<float>(std::cos(phase));
    s.twiddle_im[k] = static_cast<float>(std::sin(phase));
  }
  s.work_re.resize(static_cast<std::size_t>(half));
  s.work_im.resize(static_cast<std::size_t>(half));
  return s;
}

void synthesize_half_spectrum(HalfSpectrumSynthesis& s, const float* z_re, const float* z_im,
                              float* out) {
  const int32_t n = s.n;
  if (n == 1) {
    out[0] = z_re[0];
    return;
  }
  if (n == 2) {
    out[0] = z_re[0] + z_re[1];
    out[1] = z_re[0] - z_re[1];
    return;
  }
  // g is the inverse DFT (without 1/n) of the Hermitian spectrum H with H[0] = Re Z[0],
  // H[n/2] = Re Z[n/2] and H[m] = Z[m] / 2 between. Its even and odd samples have the n/2-point
  // spectra E[k] = H[k] + conj(H[n/2 - k]) and O[k] = w^k (H[k] - conj(H[n/2 - k])),
  // w = e^(2 pi i / n), so z[j] = g[2j] + i g[2j + 1] is the backward transform of E + i O.
  // The work arrays hold conj(E + i O), whose forward transform is conj(z).
  const int32_t half = n / 2;
  float* y_re = s.work_re.data();
  float* y_im = s.work_im.data();
  {
    // k = 0 pairs the two real end bins.
    const float a = z_re[0], b = z_re[half];
    y_re[0] = a + b;
    y_im[0] = -(a - b);
  }
  for (int32_t k = 1; k < half; ++k) {
    const float h_re = 0.5f * z_re[k], h_im = 0.5f * z_im[k];
    const float c_re = 0.5f * z_re[half - k], c_im = -0.5f * z_im[half - k];  // conj(H[n/2 - k])
    const float e_re = h_re + c_re, e_im = h_im + c_im;
    const float d_re = h_re - c_re, d_im = h_im - c_im;
    const float w_re = s.twiddle_re[k], w_im = s.twiddle_im[k];
    const float o_re = d_re * w_re - d_im * w_im;
    const float o_im = d_re * w_im + d_im * w_re;
    // E + i O, conjugated.
    y_re[k] = e_re - o_im;
    y_im[k] = -(e_im + o_re);
  }
  fft::fft_complex_forward(*s.half_setup, fft::SplitComplex{y_re, y_im});
  for (int32_t j = 0; j < half; ++j) {
    out[2 * j] = y_re[j];
    out[2 * j + 1] = -y_im[j];
  }
}

}  // namespace velmorand::inverse
