// The spectral peaks that tuning estimation works from: short-time spectra of a signal (or a
// given magnitude spectrogram) reduced to a list of (frequency, weight) pairs, one per local
// maximum of each frame's magnitude inside a band.
//
// From a signal, each frame's peak frequency is reassigned with the time derivative of the
// periodic Hann window, both spectra taken from the one FFT of the unwindowed frame (the Hann
// window and its derivative are three-term cosine sums, so their spectra are neighbouring-bin
// combinations of the plain DFT). For a steady sinusoid that dominates its main lobe this gives
// the frequency to a small fraction of a cent, where interpolating magnitudes leaves a bias of
// up to a hundredth of a bin. From a spectrogram (no phase) the peak is interpolated by a
// parabola through the logarithms of the three magnitudes around it (exact for a Gaussian
// main lobe, close for Hann).
//
// Both functions are pure, thread-safe and deterministic: long signals are split into fixed
// frame ranges on worker threads and the ranges' peaks are concatenated in frame order, so the
// list never depends on the thread count. They throw std::invalid_argument naming the
// parameter for an n_fft that is not a power of two from 4 to 2^16, a hop below 1, a sample
// rate that is not finite and positive, a band that is not finite or is empty, or a threshold
// outside [0, 1); and std::bad_alloc.
#pragma once

#include <cstdint>
#include <vector>

namespace velmorand::tuning {

struct SpectralPeaks {
  std::vector<double> freqs;    // Hz
  std::vector<double> weights;  // the peak's Hann-windowed magnitude (spectrogram: its value)
};

struct PeakOptions {
  double sr = 22050.0;
  int32_t n_fft = 2048;     // frame length and FFT size, a power of two
  int32_t hop = 512;        // distance between frames, samples
  bool center = true;       // frame t centred on sample t * hop (zeros beyond the ends), else starting there
  double fmin = 150.0;      // only maxima at FFT bins whose frequency lies in [fmin, fmax]
  double fmax = 4000.0;
  double threshold = 0.1;   // and whose magnitude exceeds threshold times the frame's largest (any bin)
};

// Peaks of every frame of the n_samples floats at samples (may be null when n_samples is 0).
SpectralPeaks signal_peaks(const float* samples, int64_t n_samples, const PeakOptions& options);

// signal_peaks of n_signals signals of n_samples each (signal i at samples + i * n_samples),
// concatenated in signal order: the same list as calling signal_peaks on each in turn. Short
// signals go to the worker threads one per task; long ones one after another, each split.
SpectralPeaks signals_peaks(const float* samples, int64_t n_signals, int64_t n_samples,
                            const PeakOptions& options);

// Peaks of a magnitude (or power) spectrogram of n_fft / 2 + 1 rows and n_frames columns,
// row-major, row m the FFT bin m of options.n_fft points (options.hop and center unused).
SpectralPeaks spectrogram_peaks(const float* spectrogram, int64_t n_frames, const PeakOptions& options);

}  // namespace velmorand::tuning
