// First, plain implementation: iterative radix-2 complex FFT; the real FFT as a half-size
// complex FFT plus a post-pass. Correct for every size; not yet fast.
#include "fft/fft_ops.h"

#include <cmath>
#include <utility>
#include <vector>

namespace velmorand::fft {

void pack_real_to_split(const float* x, SplitComplex split, int32_t n_half) {
  for (int32_t j = 0; j < n_half; ++j) {
    split.re[j] = x[2 * j];
    split.im[j] = x[2 * j + 1];
  }
}

namespace {
// In-place radix-2 complex FFT of size 2^log2m using the twiddles of a size-2^log2n table
// (log2m <= log2n): w_m^j = w_n^(j * n/m).
void complex_fft(const FftSetup& s, float* re, float* im, int32_t log2m) {
  const int64_t m = int64_t{1} << log2m;
  for (int64_t i = 1, j = 0; i < m; ++i) {
    int64_t bit = m >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int64_t len = 2; len <= m; len <<= 1) {
    const int64_t stride = (int64_t{s.n} / len);
    for (int64_t i = 0; i < m; i += len) {
      for (int64_t k = 0; k < len / 2; ++k) {
        const float wr = s.twiddle_re[k * stride], wi = s.twiddle_im[k * stride];
        const int64_t a = i + k, b = i + k + len / 2;
        const float tr = re[b] * wr - im[b] * wi;
        const float ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] = re[a] + tr;
        im[a] = im[a] + ti;
      }
    }
  }
}

// Post-pass: from Z = FFT_{n/2}(x[2j] + i x[2j+1]) to the half spectrum X[0..n/2] of x.
void real_post(const FftSetup& s, const float* zr, const float* zi, float* xr, float* xi) {
  const int64_t half = s.n / 2;
  xr[0] = zr[0] + zi[0];
  xi[0] = 0.0f;
  xr[half] = zr[0] - zi[0];
  xi[half] = 0.0f;
  for (int64_t m = 1; m < half; ++m) {
    const float ar = zr[m], ai = zi[m], br = zr[half - m], bi = -zi[half - m];
    const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
    const float dr = 0.5f * (ar - br), di = 0.5f * (ai - bi);
    // (d / i) * w^m with w = e^(-2 pi i / n)
    const float qr = di, qi = -dr;
    const float wr = s.twiddle_re[m], wi = s.twiddle_im[m];
    xr[m] = er + (qr * wr - qi * wi);
    xi[m] = ei + (qr * wi + qi * wr);
  }
}
}  // namespace

void fft_complex_forward(const FftSetup& setup, SplitComplex split) {
  complex_fft(setup, split.re, split.im, setup.log2n);
}

void fft_real_forward(const FftSetup& setup, SplitComplex split) {
  const int64_t half = setup.n / 2;
  complex_fft(setup, split.re, split.im, setup.log2n - 1);
  std::vector<float> xr(half + 1), xi(half + 1);
  real_post(setup, split.re, split.im, xr.data(), xi.data());
  split.re[0] = 2.0f * xr[0];
  split.im[0] = 2.0f * xr[half];
  for (int64_t m = 1; m < half; ++m) {
    split.re[m] = 2.0f * xr[m];
    split.im[m] = 2.0f * xi[m];
  }
}

std::size_t fft_real_batch_work_size(const FftSetup& setup) {
  return static_cast<std::size_t>(setup.n) + 2 * (static_cast<std::size_t>(setup.n / 2) + 1);
}

void fft_real_batch(const FftSetup& setup, const float* const frames[frame_batch], float* spec_re,
                    float* spec_im, float* work) {
  const int64_t n = setup.n, half = n / 2;
  if (n == 1) {
    for (int b = 0; b < frame_batch; ++b) {
      spec_re[b] = frames[b][0];
      spec_im[b] = 0.0f;
    }
    return;
  }
  float* zr = work;
  float* zi = work + half;
  float* xr = work + n;
  float* xi = xr + half + 1;
  for (int b = 0; b < frame_batch; ++b) {
    pack_real_to_split(frames[b], SplitComplex{zr, zi}, static_cast<int32_t>(half));
    complex_fft(setup, zr, zi, setup.log2n - 1);
    real_post(setup, zr, zi, xr, xi);
    for (int64_t m = 0; m <= half; ++m) {
      spec_re[m * frame_batch + b] = xr[m];
      spec_im[m * frame_batch + b] = xi[m];
    }
  }
}

}  // namespace velmorand::fft
