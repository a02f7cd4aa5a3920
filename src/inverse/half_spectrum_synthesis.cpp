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
  s.setup = &fft::get_fft_setup(fft::ceil_log2(n));
  s.frames.assign_zeros(static_cast<std::size_t>(n) * synthesis_lanes);
  s.spec_re.assign_zeros(static_cast<std::size_t>(half + 1) * synthesis_lanes);
  s.spec_im.assign_zeros(static_cast<std::size_t>(half + 1) * synthesis_lanes);
  s.batch_work.assign_zeros(fft::fft_real_batch_work_size(*s.setup));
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
  // A Hartley-like fold: u's even part carries Re Z, its odd part Im Z, so that the real and
  // imaginary parts of its plain DFT add up to g. Four m by four lanes at a time, transposed in
  // registers into each lane's frame; the mirrored half is written in reverse.
  typedef float quad __attribute__((vector_size(16)));
  static_assert(L % 4 == 0, "whole vectors of four lanes");
  const int32_t half = n / 2;
  float* frames = s.frames.data();
  for (int b = 0; b < L; ++b) {
    frames[b * n] = z_re[b];
    frames[b * n + half] = z_re[half * L + b];
  }
  const auto transpose = [](quad r0, quad r1, quad r2, quad r3, quad out[4]) {
    const quad t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
    const quad t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
    const quad t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
    const quad t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    out[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    out[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  };
  int32_t m = 1;
  // Blocks of four m inside 1 .. half - 1 (none when n < 16 leaves too few).
  for (; m + 4 <= half; m += 4) {
    for (int q = 0; q < L; q += 4) {
      quad p[4], d[4];
      for (int i = 0; i < 4; ++i) {
        quad re, im;
        __builtin_memcpy(&re, z_re + (m + i) * L + q, sizeof re);
        __builtin_memcpy(&im, z_im + (m + i) * L + q, sizeof im);
        p[i] = 0.5f * (re + im);
        d[i] = 0.5f * (re - im);
      }
      quad p_lanes[4], d_lanes[4];
      transpose(p[0], p[1], p[2], p[3], p_lanes);
      transpose(d[0], d[1], d[2], d[3], d_lanes);
      for (int l = 0; l < 4; ++l) {
        float* frame = frames + (q + l) * n;
        __builtin_memcpy(frame + m, &p_lanes[l], sizeof(quad));
        // u[n - m - i] for i = 3 .. 0, in ascending address order.
        const quad reversed = __builtin_shufflevector(d_lanes[l], d_lanes[l], 3, 2, 1, 0);
        __builtin_memcpy(frame + n - m - 3, &reversed, sizeof(quad));
      }
    }
  }
  for (; m < half; ++m) {
    for (int b = 0; b < L; ++b) {
      const float re = z_re[m * L + b], im = z_im[m * L + b];
      frames[b * n + m] = 0.5f * (re + im);
      frames[b * n + n - m] = 0.5f * (re - im);
    }
  }

  const float* lane_frames[L];
  for (int b = 0; b < L; ++b) lane_frames[b] = frames + b * n;
  fft::fft_real_batch(*s.setup, lane_frames, s.spec_re.data(), s.spec_im.data(), s.batch_work.data());

  // g[j] = Re U[j] + Im U[j] and g[n - j] = Re U[j] - Im U[j], the same four-by-four transpose
  // taking the lanes' values out of the interleaved spectrum.
  const float* spec_re = s.spec_re.data();
  const float* spec_im = s.spec_im.data();
  for (int b = 0; b < n_valid; ++b) {
    add_to[b][0] += spec_re[b] + spec_im[b];
    add_to[b][half] += spec_re[half * L + b] + spec_im[half * L + b];
  }
  int32_t j = 1;
  for (; j + 4 <= half; j += 4) {
    for (int q = 0; q < n_valid; q += 4) {
      quad p[4], d[4];
      for (int i = 0; i < 4; ++i) {
        quad re, im;
        __builtin_memcpy(&re, spec_re + (j + i) * L + q, sizeof re);
        __builtin_memcpy(&im, spec_im + (j + i) * L + q, sizeof im);
        p[i] = re + im;
        d[i] = re - im;
      }
      quad p_lanes[4], d_lanes[4];
      transpose(p[0], p[1], p[2], p[3], p_lanes);
      transpose(d[0], d[1], d[2], d[3], d_lanes);
      for (int l = 0; l < 4 && q + l < n_valid; ++l) {
        float* out = add_to[q + l];
        quad lo, hi;
        __builtin_memcpy(&lo, out + j, sizeof lo);
        lo = lo + p_lanes[l];
        __builtin_memcpy(out + j, &lo, sizeof lo);
        __builtin_memcpy(&hi, out + n - j - 3, sizeof hi);
        hi = hi + __builtin_shufflevector(d_lanes[l], d_lanes[l], 3, 2, 1, 0);
        __builtin_memcpy(out + n - j - 3, &hi, sizeof hi);
      }
    }
  }
  for (; j < half; ++j) {
    for (int b = 0; b < n_valid; ++b) {
      const float re = spec_re[j * L + b], im = spec_im[j * L + b];
      add_to[b][j] += re + im;
      add_to[b][n - j] += re - im;
    }
  }
}

}  // namespace velmorand::inverse
