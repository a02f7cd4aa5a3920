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
  s.fold_re.resize(static_cast<std::size_t>(half) * synthesis_lanes);
  s.fold_im.resize(static_cast<std::size_t>(half) * synthesis_lanes);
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

void add_half_spectra(HalfSpectrumSynthesis& s, const float* z_re, const float* z_im, int n_valid,
                      float* const add_to[synthesis_lanes]) {
  constexpr int L = synthesis_lanes;
  const int32_t n = s.n;
  if (n <= 2) {
    for (int b = 0; b < n_valid; ++b) {
      if (n == 1) {
        add_to[b][0] += z_re[b];
      } else {
        add_to[b][0] += z_re[b] + z_re[L + b];
        add_to[b][1] += z_re[b] - z_re[L + b];
      }
    }
    return;
  }
  // The fold of synthesize_half_spectrum, the same operations in the same order, with the
  // lanes innermost so that it vectorises across frames.
  const int32_t half = n / 2;
  float* y_re = s.fold_re.data();
  float* y_im = s.fold_im.data();
  for (int b = 0; b < L; ++b) {
    const float a = z_re[b], c = z_re[half * L + b];
    y_re[b] = a + c;
    y_im[b] = -(a - c);
  }
  // Four lanes per native vector, two vectors for the eight frames: wider generic vectors
  // would be split through the stack on a four-wide target.
  typedef float quad __attribute__((vector_size(16)));
  static_assert(L % 4 == 0, "whole vectors of four lanes");
  for (int32_t k = 1; k < half; ++k) {
    const float w_re = s.twiddle_re[k], w_im = s.twiddle_im[k];
    for (int q = 0; q < L; q += 4) {
      quad zk_re, zk_im, zc_re, zc_im;
      __builtin_memcpy(&zk_re, z_re + k * L + q, sizeof zk_re);
      __builtin_memcpy(&zk_im, z_im + k * L + q, sizeof zk_im);
      __builtin_memcpy(&zc_re, z_re + (half - k) * L + q, sizeof zc_re);
      __builtin_memcpy(&zc_im, z_im + (half - k) * L + q, sizeof zc_im);
      const quad h_re = 0.5f * zk_re, h_im = 0.5f * zk_im;
      const quad c_re = 0.5f * zc_re, c_im = -0.5f * zc_im;
      const quad e_re = h_re + c_re, e_im = h_im + c_im;
      const quad d_re = h_re - c_re, d_im = h_im - c_im;
      const quad o_re = d_re * w_re - d_im * w_im;
      const quad o_im = d_re * w_im + d_im * w_re;
      const quad out_re = e_re - o_im;
      const quad out_im = -(e_im + o_re);
      __builtin_memcpy(y_re + k * L + q, &out_re, sizeof out_re);
      __builtin_memcpy(y_im + k * L + q, &out_im, sizeof out_im);
    }
  }
  // Each frame's folded spectrum out of the lanes, four k by four lanes at a time (a 4 x 4
  // transpose in registers), then its FFT, and the samples added as they come out:
  // g[2j] = Re z[j], g[2j + 1] = -Im z[j].
  float* work_re = s.work_re.data();
  float* work_im = s.work_im.data();
  const int32_t n_quads = half % 4 == 0 ? half : 0;  // n = 4 takes the scalar loops alone
  for (int b = 0; b < n_valid; ++b) {
    const int q = b & ~3, lane = b & 3;
    for (int32_t k = 0; k < n_quads; k += 4) {
      for (int part = 0; part < 2; ++part) {
        const float* y = (part == 0 ? y_re : y_im) + k * L + q;
        quad r0, r1, r2, r3;
        __builtin_memcpy(&r0, y, sizeof r0);
        __builtin_memcpy(&r1, y + L, sizeof r1);
        __builtin_memcpy(&r2, y + 2 * L, sizeof r2);
        __builtin_memcpy(&r3, y + 3 * L, sizeof r3);
        const quad t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
        const quad t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
        const quad t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
        const quad t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
        quad column;
        switch (lane) {
          case 0: column = __builtin_shufflevector(t0, t2, 0, 1, 4, 5); break;
          case 1: column = __builtin_shufflevector(t0, t2, 2, 3, 6, 7); break;
          case 2: column = __builtin_shufflevector(t1, t3, 0, 1, 4, 5); break;
          default: column = __builtin_shufflevector(t1, t3, 2, 3, 6, 7); break;
        }
        __builtin_memcpy((part == 0 ? work_re : work_im) + k, &column, sizeof column);
      }
    }
    for (int32_t k = n_quads; k < half; ++k) {
      work_re[k] = y_re[k * L + b];
      work_im[k] = y_im[k * L + b];
    }
    fft::fft_complex_forward(*s.half_setup, fft::SplitComplex{work_re, work_im});
    float* out = add_to[b];
    int32_t j = 0;
    for (; j + 4 <= half; j += 4) {
      quad re, im, lo, hi;
      __builtin_memcpy(&re, work_re + j, sizeof re);
      __builtin_memcpy(&im, work_im + j, sizeof im);
      im = -im;
      __builtin_memcpy(&lo, out + 2 * j, sizeof lo);
      __builtin_memcpy(&hi, out + 2 * j + 4, sizeof hi);
      lo = lo + __builtin_shufflevector(re, im, 0, 4, 1, 5);
      hi = hi + __builtin_shufflevector(re, im, 2, 6, 3, 7);
      __builtin_memcpy(out + 2 * j, &lo, sizeof lo);
      __builtin_memcpy(out + 2 * j + 4, &hi, sizeof hi);
    }
    for (; j < half; ++j) {
      out[2 * j] += work_re[j];
      out[2 * j + 1] += -work_im[j];
    }
  }
}

}  // namespace velmorand::inverse
