// Every analysis option of compute_cqt against a slow double-precision reference: a direct
// correlation of the signal with each bin's windowed complex exponential at the input rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/cqt.h"
#include "engine/filter_bank.h"
#include "engine/kernel_cache.h"
#include "engine/window.h"
#include "support/random_signal.h"

namespace velmorand {
namespace {

constexpr double two_pi = 6.283185307179586;

// The norm of a filter's N window points (|e^(i phase)| = 1, so the taps' moduli are the window).
double window_norm(const WindowSpec& window, int64_t n_taps, double norm) {
  double s1 = 0, s2 = 0, largest = 0;
  for (int64_t i = 0; i < n_taps; ++i) {
    const double w = std::abs(window_value(window, static_cast<int32_t>(i), static_cast<int32_t>(n_taps)));
    s1 += w;
    s2 += w * w;
    largest = std::max(largest, w);
  }
  if (norm == 1) return s1;
  if (norm == 2) return std::sqrt(s2);
  if (std::isinf(norm)) return largest;
  return 1.0;
}

int64_t tap_count(double length) {
  return static_cast<int64_t>(std::floor(0.5 * length)) - static_cast<int64_t>(std::floor(-0.5 * length));
}

// Bin k: the window of N taps at times floor(-L/2) .. floor(L/2) - 1 times e^(+i 2 pi f tau / sr),
// correlated with the signal at t * hop - tau, in double precision at the input rate, with L
// the request's filter length there. The engine normalises each filter at the rate its octave
// is analysed, as the result's definition says (librosa's too): for the sum of moduli this is
// the same at every rate, for other norms the reference takes the factor from the window laid
// out at that rate (L / 2^h, h the halvings the bin went through). Then sqrt(L) (scale) or
// sqrt(L) sqrt(L) (no scale): the unscaled response does not depend on the early decimation.
class ReferenceBin {
 public:
  ReferenceBin(const CqtParams& p, double freq, double length, int32_t halvings)
      : length_(length) {
    first_tau_ = static_cast<int64_t>(std::floor(-0.5 * length));
    const int64_t n_taps = tap_count(length);
    for (int64_t i = 0; i < n_taps; ++i) {
      const double w = window_value(p.window, static_cast<int32_t>(i), static_cast<int32_t>(n_taps));
      taps_.push_back(w * std::polar(1.0, two_pi * freq * static_cast<double>(first_tau_ + i) / p.sr));
    }
    const double at_rate_length = length / std::ldexp(1.0, halvings);
    const int64_t at_rate_taps = tap_count(at_rate_length);
    // L1 at the input rate, times the ratio of the L1 and the chosen norm at the octave's rate
    // (with no norm the engine's multiplier is L / n_fft alone: the ratio is the L1 itself).
    const double l1 = window_norm(p.window, n_taps, 1.0);
    const double ratio = window_norm(p.window, at_rate_taps, 1.0) / window_norm(p.window, at_rate_taps, p.norm);
    scale_ = std::sqrt(length) / l1 * ratio;
    if (!p.scale) scale_ *= std::sqrt(length);
  }
  std::complex<double> at(const std::vector<float>& x, int64_t centre) const {
    std::complex<double> acc = 0;
    for (std::size_t i = 0; i < taps_.size(); ++i) {
      const int64_t s = centre - (first_tau_ + static_cast<int64_t>(i));
      if (s >= 0 && s < static_cast<int64_t>(x.size())) acc += taps_[i] * static_cast<double>(x[s]);
    }
    return acc * scale_;
  }
  double length() const { return length_; }

 private:
  double length_;
  int64_t first_tau_;
  double scale_;
  std::vector<std::complex<double>> taps_;
};

struct Layout {
  int32_t n_early;
  std::vector<int32_t> halvings;  // per bin, counting early decimation
};

Layout layout_of(const CqtParams& p, const FilterBank& bank) {
  const int32_t n_octaves = count_octaves(p.n_bins, p.bins_per_octave);
  const int32_t width = std::min(p.n_bins, p.bins_per_octave);
  Layout out;
  out.n_early = early_decimation_count(p.sr, request_cutoff(bank, p), p.hop, n_octaves);
  out.halvings.resize(static_cast<std::size_t>(p.n_bins));
  int32_t hop = p.hop >> out.n_early, n_halved = out.n_early;
  for (int32_t o = 0; o < n_octaves; ++o) {
    for (int32_t k = std::max(0, p.n_bins - (o + 1) * width); k < p.n_bins - o * width; ++k) out.halvings[k] = n_halved;
    if (hop % 2 == 0) {
      hop /= 2;
      ++n_halved;
    }
  }
  return out;
}

struct OptionCase {
  std::string name;
  CqtParams params;
  double tolerance;  // on the rms of the error relative to the rms of the reference, per bin
};

CqtParams base_request(int32_t hop, double sparsity) {
  CqtParams p;
  p.sr = 22050;
  p.hop = hop;
  p.fmin = 110.0;
  p.n_bins = 48;
  p.bins_per_octave = 12;
  p.sparsity = sparsity;
  return p;
}

// Tolerances. With an odd hop nothing is decimated: every bin is analysed at the input rate,
// and what separates the engine from the reference is the sparsity (about the dropped share
// in rms over white noise, 0.9 % measured for hann at 0.01, up to 1.3 % for the windows with
// slowly decaying spectra, boxcar and bartlett) and float rounding (3e-4 with the kernel's
// missing negative frequencies). With an even hop the bins of lower octaves lie half a sample
// of their rate from the reference (1.81 / N' in rms for N' taps at that rate, 1.9 % at worst
// here), which the cases with halvings allow for. Windows with wider main lobes (blackman,
// flattop) spread the dropped share over more of the frame's spectrum: up to 2.3 %. And the
// kernels hold only non-negative frequencies, while the reference correlates with the whole
// filter: what a window's spectrum holds below zero frequency, 1 / alpha bins from its centre,
// is missing. For hann that is below 1e-4; for boxcar, whose sinc decays as 1 / k, the tail
// beyond 17 bins holds some 1 / (pi^2 17) = 0.6 % of the energy, 7.7 % in rms (6.7 % measured);
// for tukey 0.3 and kaiser 5 about 1e-3 and 5e-3.
std::vector<OptionCase> option_cases() {
  std::vector<OptionCase> cases;
  const auto add = [&](std::string name, int32_t hop, double sparsity, double tolerance,
                       const std::function<void(CqtParams&)>& change) {
    CqtParams p = base_request(hop, sparsity);
    change(p);
    cases.push_back({std::move(name), p, tolerance});
  };
  const auto window = [](WindowKind kind, double param = 0.0) {
    return [kind, param](CqtParams& p) { p.window = {kind, param}; };
  };
  add("hann, the default", 441, 0.01, 0.02, [](CqtParams&) {});
  add("hamming", 441, 0.01, 0.02, window(WindowKind::hamming));
  add("blackman", 441, 0.01, 0.03, window(WindowKind::blackman));
  add("blackmanharris", 441, 0.01, 0.02, window(WindowKind::blackmanharris));
  add("nuttall", 441, 0.01, 0.02, window(WindowKind::nuttall));
  add("flattop", 441, 0.01, 0.03, window(WindowKind::flattop));
  add("bartlett", 441, 0.01, 0.025, window(WindowKind::bartlett));
  add("boxcar", 441, 0.01, 0.08, window(WindowKind::boxcar));
  add("kaiser 8", 441, 0.01, 0.02, window(WindowKind::kaiser, 8.0));
  add("tukey 0.3, nothing dropped", 441, 0.0, 2e-3, window(WindowKind::tukey, 0.3));
  add("norm 2", 441, 0.01, 0.02, [](CqtParams& p) { p.norm = 2; });
  add("norm inf", 441, 0.01, 0.02, [](CqtParams& p) { p.norm = INFINITY; });
  add("no norm", 441, 0.01, 0.02, [](CqtParams& p) { p.norm = 0; });
  add("norm 2, halvings", 512, 0.01, 0.05, [](CqtParams& p) { p.norm = 2; });
  add("norm inf, halvings", 512, 0.01, 0.05, [](CqtParams& p) { p.norm = INFINITY; });
  add("no norm, halvings", 512, 0.01, 0.05, [](CqtParams& p) { p.norm = 0; });
  add("no scale", 441, 0.01, 0.02, [](CqtParams& p) { p.scale = false; });
  add("no scale, early decimation", 512, 0.01, 0.05, [](CqtParams& p) {
    p.scale = false;
    p.n_bins = 24;
  });
  add("filter_scale 0.5", 441, 0.01, 0.02, [](CqtParams& p) { p.filter_scale = 0.5; });
  add("filter_scale 2", 441, 0.01, 0.02, [](CqtParams& p) { p.filter_scale = 2.0; });
  add("gamma 20 Hz", 441, 0.01, 0.02, [](CqtParams& p) { p.gamma = 20.0; });
  add("ERB gamma", 441, 0.01, 0.02, [](CqtParams& p) { p.erb_gamma = true; });
  add("ERB gamma, halvings", 512, 0.01, 0.05, [](CqtParams& p) { p.erb_gamma = true; });
  add("just intonation", 441, 0.01, 0.02, [](CqtParams& p) {
    const double ratios[] = {1.0, 16.0 / 15, 9.0 / 8, 6.0 / 5, 5.0 / 4, 4.0 / 3, 45.0 / 32, 3.0 / 2, 8.0 / 5, 5.0 / 3, 9.0 / 5, 15.0 / 8};
    for (int32_t k = 0; k < p.n_bins; ++k) p.freqs.push_back(p.fmin * ratios[k % 12] * std::ldexp(1.0, k / 12));
  });
  add("kaiser, norm 2, gamma, no scale", 441, 0.0, 8e-3, [](CqtParams& p) {
    p.window = {WindowKind::kaiser, 5.0};
    p.norm = 2;
    p.gamma = 5.0;
    p.scale = false;
  });
  return cases;
}

TEST(CqtOptions, EveryOptionMatchesDirectCorrelation) {
  constexpr int32_t n_samples = 44100;
  const std::vector<float> x = test_support::uniform_noise(n_samples, 23);
  for (const OptionCase& c : option_cases()) {
    const CqtParams& p = c.params;
    const CqtResult r = compute_cqt(x.data(), n_samples, p);
    ASSERT_EQ(r.n_frames, n_samples / p.hop + 1) << c.name;
    const FilterBank bank = design_filter_bank(p);
    const Layout layout = layout_of(p, bank);
    const std::vector<double> lengths = request_filter_lengths(bank, p, 0, p.n_bins, p.sr);
    double worst = 0;
    for (int32_t k = 0; k < p.n_bins; ++k) {
      const ReferenceBin ref(p, bank.freqs[k], lengths[k], layout.halvings[k]);
      double sum_ref = 0, sum_err = 0;
      for (int32_t t = 0; t < r.n_frames; t += std::max(1, r.n_frames / 60)) {
        const std::complex<double> expected = ref.at(x, int64_t{t} * p.hop);
        const std::size_t i = static_cast<std::size_t>(k) * r.n_frames + t;
        sum_ref += std::norm(expected);
        sum_err += std::norm(std::complex<double>(r.real[i], r.imag[i]) - expected);
      }
      const double relative = std::sqrt(sum_err / sum_ref);
      worst = std::max(worst, relative);
      EXPECT_LE(relative, c.tolerance) << c.name << ": bin " << k << " after " << layout.halvings[k] << " halvings";
    }
    // The margin each case keeps, for whoever tightens a tolerance.
    RecordProperty(c.name, std::to_string(worst));
  }
}

// Gamma lengthens nothing: every variable-Q filter is at most as long as its constant-Q one,
// the lowest bins shortened the most; with gamma 0 the lengths are the constant-Q ones exactly.
TEST(CqtOptions, GammaShortensLowFiltersMost) {
  CqtParams cq = base_request(512, 0.01), vq = cq;
  vq.erb_gamma = true;
  const FilterBank bank = design_filter_bank(cq);
  const std::vector<double> l_cq = request_filter_lengths(bank, cq, 0, cq.n_bins, cq.sr);
  const std::vector<double> l_vq = request_filter_lengths(bank, vq, 0, vq.n_bins, vq.sr);
  for (int32_t k = 0; k < cq.n_bins; ++k) {
    ASSERT_LT(l_vq[k], l_cq[k]);
    // Bandwidth alpha f + 24.7 alpha / 0.108: the ratio of the lengths is (f + 228.7) / f.
    EXPECT_NEAR(l_cq[k] / l_vq[k], (bank.freqs[k] + 24.7 / 0.108) / bank.freqs[k], 1e-12);
  }
  EXPECT_EQ(filter_lengths(bank.freqs.data(), bank.alphas.data(), cq.n_bins, cq.sr, 1.0), l_cq);
}

// The cutoff grows with the window's bandwidth and with gamma, and is the bare module's for
// hann without gamma.
TEST(CqtOptions, CutoffFollowsWindowBandwidthAndGamma) {
  CqtParams p = base_request(512, 0.01);
  const FilterBank bank = design_filter_bank(p);
  EXPECT_EQ(request_cutoff(bank, p), filter_cutoff(bank, 1.0));
  const double f_top = bank.freqs.back(), alpha_top = bank.alphas.back();
  struct Case {
    WindowKind kind;
    double bandwidth;  // ENBW of the periodic window, bins
  };
  // Textbook values (Harris 1978): rectangular 1, Hamming 1.36, Blackman 1.73, 4-term
  // Blackman-Harris 2.00, Bartlett 1.33, flat top 3.77.
  const Case cases[] = {{WindowKind::boxcar, 1.0},   {WindowKind::hamming, 1.3628},
                        {WindowKind::blackman, 1.7268}, {WindowKind::blackmanharris, 2.0044},
                        {WindowKind::bartlett, 1.3333}, {WindowKind::flattop, 3.7702}};
  for (const Case& c : cases) {
    p.window = {c.kind, 0.0};
    EXPECT_NEAR(window_bandwidth(p.window), c.bandwidth, 2e-3) << static_cast<int>(c.kind);
    // The top bin reaches highest.
    const double bandwidth = window_bandwidth(p.window);
    EXPECT_NEAR(request_cutoff(bank, p), f_top * (1 + 0.5 * bandwidth * alpha_top), 1e-9 * f_top);
  }
  p.window = {};
  p.gamma = 30.0;
  EXPECT_NEAR(request_cutoff(bank, p), filter_cutoff(bank, 1.0) + 0.5 * 1.50018310546875 * 30.0, 1e-9);
}

TEST(CqtOptions, BadOptionsNameTheParameter) {
  struct Case {
    const char* name;
    std::function<void(CqtParams&)> change;
  };
  const Case cases[] = {
      {"gamma", [](CqtParams& p) { p.gamma = -1; }},
      {"gamma", [](CqtParams& p) { p.gamma = NAN; }},
      {"norm", [](CqtParams& p) { p.norm = 3; }},
      {"norm", [](CqtParams& p) { p.norm = -INFINITY; }},
      {"window", [](CqtParams& p) { p.window = {WindowKind::kaiser, -1.0}; }},
      {"window", [](CqtParams& p) { p.window = {WindowKind::kaiser, 1e6}; }},
      {"window", [](CqtParams& p) { p.window = {WindowKind::tukey, 1.5}; }},
      {"window", [](CqtParams& p) { p.window = {static_cast<WindowKind>(99), 0.0}; }},
      {"pad_mode", [](CqtParams& p) { p.pad_mode = static_cast<PadMode>(7); }},
      {"freqs", [](CqtParams& p) { p.freqs = {110.0, 220.0}; }},
      {"freqs", [](CqtParams& p) {
         const FilterBank bank = design_filter_bank(p);
         p.freqs = bank.freqs;
         std::swap(p.freqs[3], p.freqs[4]);
       }},
      {"freqs", [](CqtParams& p) {
         const FilterBank bank = design_filter_bank(p);
         p.freqs = bank.freqs;
         p.freqs[20] *= 1.001;  // no longer twice bin 8
       }},
      {"freqs", [](CqtParams& p) {
         const FilterBank bank = design_filter_bank(p);
         p.freqs = bank.freqs;
         p.freqs[0] = -1;
       }},
  };
  for (const Case& c : cases) {
    CqtParams p = base_request(512, 0.01);
    c.change(p);
    try {
      compute_cqt(nullptr, 0, p);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.name, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace velmorand
