#include "tuning/spectral_peaks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/aligned_buffer.h"
#include "engine/parallel_ranges.h"
#include "engine/validate.h"
#include "fft/fft_ops.h"
#include "fft/fft_setup.h"

namespace velmorand::tuning {
namespace {

constexpr double pi = 3.141592653589793;
constexpr int32_t lanes = fft::frame_batch;
// Frames go to the pool's threads from 32 of them, at least 16 each: a 2048-point frame costs
// a few microseconds and handing a range to a waiting pool thread about as much, so a
// four-second clip (173 frames) already gains several times.
constexpr int64_t min_threaded_frames = 32;
constexpr int64_t min_frames_per_thread = 16;

void check_options(const PeakOptions& o) {
  if (o.n_fft < 4 || o.n_fft > (1 << 16) || (o.n_fft & (o.n_fft - 1)) != 0)
    throw_bad_parameter("n_fft", "a power of two from 4 to 65536", int64_t{o.n_fft});
  if (o.hop < 1) throw_bad_parameter("hop_length", "at least 1", int64_t{o.hop});
  if (!(std::isfinite(o.sr) && o.sr > 0)) throw_bad_parameter("sr", "finite and above 0", o.sr);
  if (!(std::isfinite(o.fmin) && o.fmin >= 0))
    throw_bad_parameter("fmin", "finite and at least 0", o.fmin);
  if (!(std::isfinite(o.fmax) && o.fmax > o.fmin))
    throw_bad_parameter("fmax", "finite and above fmin", o.fmax);
  if (!(o.threshold >= 0 && o.threshold < 1))
    throw_bad_parameter("threshold", "in [0, 1)", o.threshold);
}

// FFT bins [lo, hi] whose frequency lies in the band and whose two neighbours exist in the
// half spectrum (and, for the Hann spectrum, theirs too); lo > hi when there are none.
void band_bins(const PeakOptions& o, int32_t first_usable, int32_t& lo, int32_t& hi) {
  const double per_bin = o.sr / o.n_fft;
  const double last_usable = o.n_fft / 2 - first_usable;
  lo = static_cast<int32_t>(std::max<double>(first_usable, std::ceil(o.fmin / per_bin)));
  hi = static_cast<int32_t>(std::min(last_usable, std::floor(o.fmax / per_bin)));
}

// Work of one thread: the Hann spectrum of the band (and its two neighbours) of a batch of
// frames, lane-interleaved like the FFT's output (bin i of frame b at i * lanes + b).
struct BatchScratch {
  std::vector<double> hann_re, hann_im, power;
};

// The Hann spectrum of every frame of a batch whose plain DFT (no window) is lane-interleaved
// in re, im: bins first .. first + count - 1 into s, and each frame's largest Hann magnitude
// over every bin with two neighbours (piptrack's per-frame reference) into largest. The
// frames are the inner loop, so it runs contiguous and vectorises; magnitudes stay squared
// (a maximum or a comparison of squares is that of the magnitudes) and only peaks take a root.
void hann_batch(const float* re, const float* im, int32_t n_fft, int32_t first, int32_t count,
                BatchScratch& s, double* largest) {
  double squared[lanes] = {};
  const auto bin = [&](int32_t m, double* hr_out, double* hm_out, double* power_out) {
    const float* r = re + static_cast<std::size_t>(m) * lanes;
    const float* i = im + static_cast<std::size_t>(m) * lanes;
    for (int32_t b = 0; b < lanes; ++b) {
      const double hr = 0.5 * r[b] - 0.25 * (double{r[b - lanes]} + r[b + lanes]);
      const double hm = 0.5 * i[b] - 0.25 * (double{i[b - lanes]} + i[b + lanes]);
      const double p = hr * hr + hm * hm;
      squared[b] = std::max(squared[b], p);
      if (hr_out) {
        hr_out[b] = hr;
        hm_out[b] = hm;
        power_out[b] = p;
      }
    }
  };
  const int32_t last = first + count;  // band bins are [first, last)
  for (int32_t m = 1; m < n_fft / 2; ++m) {
    if (m >= first && m < last) {
      const std::size_t at = static_cast<std::size_t>(m - first) * lanes;
      bin(m, s.hann_re.data() + at, s.hann_im.data() + at, s.power.data() + at);
    } else {
      bin(m, nullptr, nullptr, nullptr);
    }
  }
  for (int32_t b = 0; b < lanes; ++b) largest[b] = std::sqrt(squared[b]);
}

// Appends the peaks of frame b of a batch: its plain DFT at re[m * lanes], im[m * lanes]
// (already offset by b), its Hann spectrum of bins lo - 1 .. hi + 1 in s (lane b), and its
// largest Hann magnitude.
void append_frame_peaks(const float* re, const float* im, int32_t b, const PeakOptions& o, int32_t lo,
                        int32_t hi, double largest, const BatchScratch& s, SpectralPeaks& out) {
  if (!(largest > 0)) return;
  const int32_t first = lo - 1;
  const int32_t count = hi - lo + 3;
  const double floor_value = o.threshold * largest;
  const double floor_power = floor_value * floor_value;
  const double inv_n = 1.0 / o.n_fft;
  const auto at = [&](int32_t i) { return static_cast<std::size_t>(i) * lanes + static_cast<std::size_t>(b); };
  for (int32_t i = 1; i < count - 1; ++i) {
    const double p = s.power[at(i)];
    if (!(p > floor_power && p > s.power[at(i - 1)] && p >= s.power[at(i + 1)])) continue;
    const int32_t m = first + i;
    // Spectrum of the frame under the window's derivative (pi / N) sin(2 pi n / N):
    // (pi / N) (R[m - 1] - R[m + 1]) / 2i.
    const double dr = double{re[(m - 1) * lanes]} - re[(m + 1) * lanes];
    const double di = double{im[(m - 1) * lanes]} - im[(m + 1) * lanes];
    const double deriv_re = (pi * inv_n) * (0.5 * di);
    const double deriv_im = (pi * inv_n) * (-0.5 * dr);
    // The reassigned frequency, in bins: m - Im(D / H) / (2 pi) with D / H = D conj(H) / |H|^2.
    const double im_ratio = (deriv_im * s.hann_re[at(i)] - deriv_re * s.hann_im[at(i)]) / p;
    const double offset = -im_ratio / (2.0 * pi) * o.n_fft;
    // A larger move means the bin is no steady sinusoid's main lobe (noise, or two partials).
    if (!(std::fabs(offset) <= 1.0)) continue;
    out.freqs.push_back((m + offset) * (o.sr * inv_n));
    out.weights.push_back(std::sqrt(p));
  }
}

// The peaks of frames [first, last) of the signal.
void range_peaks(const float* samples, int64_t n_samples, const PeakOptions& o, int32_t lo, int32_t hi,
                 int64_t first, int64_t last, SpectralPeaks& out) {
  const fft::FftSetup& setup = fft::get_fft_setup(fft::ceil_log2(o.n_fft));
  const int32_t n = o.n_fft;
  const std::size_t n_half = static_cast<std::size_t>(n / 2 + 1);
  AlignedBuffer spec_re(n_half * lanes), spec_im(n_half * lanes);
  AlignedBuffer work(fft::fft_real_batch_work_size(setup));
  // Frames that reach past either end are copied here with zeros around them.
  AlignedBuffer padded(static_cast<std::size_t>(n) * lanes);
  BatchScratch scratch;
  const int32_t band_first = lo - 1, band_count = hi - lo + 3;
  scratch.hann_re.resize(static_cast<std::size_t>(band_count) * lanes);
  scratch.hann_im.resize(static_cast<std::size_t>(band_count) * lanes);
  scratch.power.resize(static_cast<std::size_t>(band_count) * lanes);
  const float* frames[lanes];
  for (int64_t t0 = first; t0 < last; t0 += lanes) {
    const int32_t n_lanes = static_cast<int32_t>(std::min<int64_t>(lanes, last - t0));
    for (int32_t b = 0; b < lanes; ++b) {
      if (b >= n_lanes) {
        frames[b] = frames[0];
        continue;
      }
      const int64_t start = (t0 + b) * o.hop - (o.center ? n / 2 : 0);
      if (start >= 0 && start + n <= n_samples) {
        frames[b] = samples + start;
        continue;
      }
      float* buffer = padded.data() + static_cast<std::size_t>(b) * n;
      std::fill(buffer, buffer + n, 0.0f);
      const int64_t from = std::max<int64_t>(start, 0);
      const int64_t to = std::min<int64_t>(start + n, n_samples);
      if (to > from) std::memcpy(buffer + (from - start), samples + from, sizeof(float) * (to - from));
      frames[b] = buffer;
    }
    fft::fft_real_batch(setup, frames, spec_re.data(), spec_im.data(), work.data());
    double largest[lanes];
    hann_batch(spec_re.data(), spec_im.data(), n, band_first, band_count, scratch, largest);
    for (int32_t b = 0; b < n_lanes; ++b)
      append_frame_peaks(spec_re.data() + b, spec_im.data() + b, b, o, lo, hi, largest[b], scratch, out);
  }
}

}  // namespace

SpectralPeaks signal_peaks(const float* samples, int64_t n_samples, const PeakOptions& options) {
  check_options(options);
  if (n_samples < 0 || n_samples > max_signal_length)
    throw_bad_parameter("y length", "between 0 and 2147483647", n_samples);
  SpectralPeaks peaks;
  int32_t lo = 0, hi = 0;
  band_bins(options, 2, lo, hi);
  const int64_t n_frames =
      options.center ? n_samples / options.hop + 1
                     : (n_samples >= options.n_fft ? (n_samples - options.n_fft) / options.hop + 1 : 0);
  if (lo > hi || n_frames == 0 || n_samples == 0) return peaks;
  const RangePlan plan = plan_ranges(n_frames, requested_thread_count(), min_threaded_frames,
                                     min_frames_per_thread, max_worker_threads);
  if (plan.n_threads < 2) {
    range_peaks(samples, n_samples, options, lo, hi, 0, n_frames, peaks);
    return peaks;
  }
  std::vector<SpectralPeaks> parts(static_cast<std::size_t>(plan.n_threads));
  run_ranges_on_threads(n_frames, plan, [&](int64_t first, int64_t last) {
    range_peaks(samples, n_samples, options, lo, hi, first, last,
                parts[static_cast<std::size_t>(first / plan.chunk)]);
  });
  for (const SpectralPeaks& part : parts) {
    peaks.freqs.insert(peaks.freqs.end(), part.freqs.begin(), part.freqs.end());
    peaks.weights.insert(peaks.weights.end(), part.weights.begin(), part.weights.end());
  }
  return peaks;
}

SpectralPeaks signals_peaks(const float* samples, int64_t n_signals, int64_t n_samples,
                            const PeakOptions& options) {
  check_options(options);
  const int32_t n_threads = std::max(1, requested_thread_count());
  const int64_t n_frames =
      options.center ? n_samples / options.hop + 1
                     : (n_samples >= options.n_fft ? (n_samples - options.n_fft) / options.hop + 1 : 0);
  const int32_t per_signal_threads =
      plan_ranges(n_frames, n_threads, min_threaded_frames, min_frames_per_thread, max_worker_threads).n_threads;
  std::vector<SpectralPeaks> parts(static_cast<std::size_t>(std::max<int64_t>(n_signals, 0)));
  const auto one = [&](int64_t i) { parts[static_cast<std::size_t>(i)] = signal_peaks(samples + i * n_samples, n_samples, options); };
  if (n_signals < 2 || per_signal_threads >= n_threads) {
    for (int64_t i = 0; i < n_signals; ++i) one(i);
  } else {
    const auto n_runners = static_cast<int32_t>(std::min<int64_t>({int64_t{n_threads}, int64_t{max_worker_threads}, n_signals}));
    run_claimed_ranges(n_signals, 1, n_runners, [&](int64_t first, int64_t last) {
      for (int64_t i = first; i < last; ++i) one(i);
    });
  }
  SpectralPeaks all;
  for (const SpectralPeaks& part : parts) {
    all.freqs.insert(all.freqs.end(), part.freqs.begin(), part.freqs.end());
    all.weights.insert(all.weights.end(), part.weights.begin(), part.weights.end());
  }
  return all;
}

SpectralPeaks spectrogram_peaks(const float* spectrogram, int64_t n_frames, const PeakOptions& options) {
  check_options(options);
  if (n_frames < 0) throw_bad_parameter("S frames", "at least 0", n_frames);
  SpectralPeaks peaks;
  int32_t lo = 0, hi = 0;
  band_bins(options, 1, lo, hi);
  if (lo > hi) return peaks;
  const double per_bin = options.sr / options.n_fft;
  const auto value = [&](int32_t m, int64_t t) { return double{spectrogram[m * n_frames + t]}; };
  for (int64_t t = 0; t < n_frames; ++t) {
    double largest = 0.0;
    for (int32_t m = 0; m <= options.n_fft / 2; ++m) largest = std::max(largest, std::fabs(value(m, t)));
    if (!(largest > 0)) continue;
    const double floor_value = options.threshold * largest;
    for (int32_t m = lo; m <= hi; ++m) {
      const double a = value(m, t), below = value(m - 1, t), above = value(m + 1, t);
      if (!(a > floor_value && a > below && a >= above)) continue;
      double offset = 0.0;
      if (below > 0 && above > 0) {
        const double l0 = std::log(below), l1 = std::log(a), l2 = std::log(above);
        const double curve = l0 - 2.0 * l1 + l2;
        if (curve < 0) offset = 0.5 * (l0 - l2) / curve;
      }
      peaks.freqs.push_back((m + offset) * per_bin);
      peaks.weights.push_back(a);
    }
  }
  return peaks;
}

}  // namespace velmorand::tuning
