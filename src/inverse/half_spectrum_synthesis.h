// The adjoint of a frame's half spectrum: turns n / 2 + 1 complex spectrum values back into
// n real samples, g[j] = Re(sum over m = 0 .. n/2 of Z[m] e^(+2 pi i j m / n)), j < n. For
// real frames x this is the transpose of x -> X[m] = sum_j x[j] e^(-2 pi i j m / n),
// m = 0 .. n/2, taken as a real-linear map: sum_j x[j] g[j] = Re(sum_m conj(Z[m]) X[m]).
// It is not the inverse FFT: the bins strictly between 0 and n/2 are not doubled.
//
// Computed with one complex FFT of n / 2 points on the project's forward FFT (the conjugate
// of a forward transform of conjugated data is the backward transform), after folding the
// half spectrum into the even and odd samples' spectra.
#pragma once

#include <cstdint>
#include <vector>

#include "common/aligned_buffer.h"
#include "fft/fft_setup.h"

namespace velmorand::inverse {

// Tables and scratch of the synthesis for one frame size n (a power of two >= 1). Built once
// per octave and then used by one thread; a thread of its own needs a copy.
struct HalfSpectrumSynthesis {
  int32_t n = 1;
  const fft::FftSetup* half_setup = nullptr;  // n / 2 points; null for n <= 2
  std::vector<float> twiddle_re, twiddle_im;  // e^(+2 pi i k / n), k < n / 2
  std::vector<float> work_re, work_im;        // n / 2 points
  // The lane form: synthesis_lanes real frames for the forward batch FFT, their half spectra
  // and its work area.
  const fft::FftSetup* setup = nullptr;       // n points; null for n <= 2
  AlignedBuffer frames, spec_re, spec_im, batch_work;
};

// Frames synthesised together by add_half_spectra, one per lane.
inline constexpr int synthesis_lanes = 8;

// Throws std::invalid_argument for n not a power of two in 1 .. 2^30, std::bad_alloc.
HalfSpectrumSynthesis make_half_spectrum_synthesis(int32_t n);

// Writes the n samples g of the half spectrum z_re[m] + i z_im[m], m = 0 .. n/2, to out.
// z and out must not overlap; z is read only. Allocates only for n / 2 > 1024 (the FFT's
// scratch) and then may throw std::bad_alloc.
void synthesize_half_spectrum(HalfSpectrumSynthesis& s, const float* z_re, const float* z_im,
                              float* out);

// For synthesis_lanes frames at once, lane-interleaved: lane b's Z[m] is
// z_re[m * synthesis_lanes + b] + i z_im[m * synthesis_lanes + b], m = 0 .. n/2. Adds lane b's n
// samples g_b to add_to[b][0 .. n) for every b < n_valid (the other lanes are computed from
// whatever they hold and dropped). The outputs may overlap each other (overlap-add: lane
// order is the order of the additions) but not z. Computed differently from
// synthesize_half_spectrum (one batched real FFT of n points for all lanes: with
// u[m] = (Re Z[m] + Im Z[m]) / 2 and u[n - m] = (Re Z[m] - Im Z[m]) / 2 between the real end
// bins, g[j] = Re U[j] + Im U[j] and g[n - j] = Re U[j] - Im U[j]), so equal to it only to
// rounding; a lane's values depend on that lane alone. Allocates nothing; does not throw.
void add_half_spectra(HalfSpectrumSynthesis& s, const float* z_re, const float* z_im, int n_valid,
                      float* const add_to[synthesis_lanes]);

}  // namespace velmorand::inverse
