#include "engine/validate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <cstdio>
#include <limits>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "engine/filter_bank.h"
#include "engine/octave_kernel.h"
#include "engine/octave_plan.h"
#include "engine/parallel_ranges.h"
#include "engine/validate_options.h"

namespace velmorand {

namespace {

std::string format_value(double value) { return format_parameter_value(value); }

// The parameters that every derived quantity depends on, for messages about those quantities.
std::string describe_design(const CqtParams& p) {
  return "fmin " + format_value(p.fmin > 0 ? p.fmin : default_fmin) + " with n_bins " +
         std::to_string(p.n_bins) + ", bins_per_octave " + std::to_string(p.bins_per_octave) +
         ", sr " + format_value(p.sr) + " and filter_scale " + format_value(p.filter_scale);
}

[[noreturn]] void throw_bad_design(const CqtParams& p, const std::string& what) {
  throw std::invalid_argument(describe_design(p) + " gives " + what);
}

// Every row of a kernel takes one complex FFT of its octave's size when the kernel is built.
// Past this many points in all (minutes of work for the first call), a request would look
// like a hang, so it is refused instead; ordinary banks need well under 2^24.
constexpr double max_kernel_points = 68719476736.0;  // 2^36

[[noreturn]] void throw_too_much_kernel(const CqtParams& p, double n_points) {
  throw std::invalid_argument(describe_design(p) + " needs octave kernels of " + format_value(n_points) +
                              " FFT points in all (rows times FFT size), more than the limit of 2^36");
}

bool finite_and_positive(double value) { return std::isfinite(value) && value > 0; }

std::string format_gib(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", bytes / 1073741824.0);
  return text;
}

// The pipeline's own block of input per step (cqt.cpp, cqt_stream.cpp) and its frames.
constexpr double step_samples = 32768.0;

// What the allocations of a transform come to, from the layout alone. The figures are upper
// estimates of what the code below allocates (measured on its buffers, not guessed):
// - per frame batch of an n-point FFT: 8 frames of spectra (2 x 4 (n / 2 + 1) x 8 bytes),
//   up to 8 copied edge frames (32 n) and the FFT's work space (about 64 n): 128 n bytes;
// - per kernel build of n points: each building thread's scratch of 26 n bytes;
// - each FFT size's tables: about 16 n bytes, kept by the FFT setup cache;
// - a kept kernel: 12 bytes per entry, every entry when sparsity is 0, else a few lobes of
//   the window's spectrum (at most 4096 entries a row: far more than 1 % sparsity keeps);
// - each pipeline's stages: a step of input and every stage's longest frame, 4 bytes a sample,
//   or whole stages (8 bytes per input sample) when wrap holds them;
// - the result and the copy the bindings make of it: 16 bytes per bin and frame.
RequestFootprint footprint_of(const OctavePlan& plan, const std::vector<int32_t>& log2_sizes,
                              const CqtParams& p, int64_t n_samples) {
  RequestFootprint f;
  const int32_t threads = std::max(1, std::min(requested_thread_count(), max_worker_threads));
  double largest = 1;
  std::vector<bool> seen(32, false);
  for (std::size_t o = 0; o < plan.octaves.size(); ++o) {
    const double n = std::ldexp(1.0, log2_sizes[o]);
    const double rows = plan.octaves[o].hi - plan.octaves[o].lo;
    largest = std::max(largest, n);
    if (!seen[static_cast<std::size_t>(log2_sizes[o])]) {
      seen[static_cast<std::size_t>(log2_sizes[o])] = true;
      f.shared_bytes += 16 * n;
    }
    const double entries = p.sparsity > 0 ? std::min(n / 2 + 1, 4096.0) : n / 2 + 1;
    f.shared_bytes += 12 * rows * entries;
    f.build_bytes = std::max(f.build_bytes, 26 * n * std::min<double>(rows, threads));
    f.per_thread_bytes += 4 * (n + step_samples / std::ldexp(1.0, plan.octaves[o].stage) + 64);
    f.per_thread_bytes += 8 * rows * (step_samples / std::ldexp(1.0, plan.octaves[o].stage) /
                                          plan.octaves[o].hop + 1);
  }
  f.per_thread_bytes += 128 * largest;
  if (n_samples > 0) {
    f.shared_bytes += 16 * static_cast<double>(p.n_bins) * static_cast<double>(plan_frame_count(plan, n_samples));
    if (p.pad_mode == PadMode::wrap) f.shared_bytes += 8 * static_cast<double>(n_samples);
  }
  return f;
}

void check_bins(const CqtParams& p, const std::vector<double>& values, const char* quantity,
                const char* unit) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (!finite_and_positive(values[k])) {
      throw_bad_design(p, std::string("a ") + quantity + " of " + format_value(values[k]) + unit +
                              " at bin " + std::to_string(k));
    }
  }
}

}  // namespace

namespace {

// plan_cqt_request up to its memory check: every other check, and the plan with its estimate.
CqtPlan plan_within_limits(const CqtParams& p, int64_t n_samples) {
  // First, before anything else: what the bins' growable arrays would report.
  if (p.n_bins < 0) throw std::length_error("vector");
  if (p.n_bins < 2) throw_bad_parameter("n_bins", "at least 2", int64_t{p.n_bins});
  if (p.bins_per_octave < 1) {
    throw_bad_parameter("bins_per_octave", "at least 1", int64_t{p.bins_per_octave});
  }
  validate_cqt_options(p);
  if (p.hop < 1) throw_bad_parameter("hop", "at least 1", int64_t{p.hop});
  if (!finite_and_positive(p.sr)) throw_bad_parameter("sr", "a finite number above 0", p.sr);
  if (!finite_and_positive(p.filter_scale)) {
    throw_bad_parameter("filter_scale", "a finite number above 0", p.filter_scale);
  }
  if (!(p.sparsity >= 0 && p.sparsity < 1)) {
    throw_bad_parameter("sparsity", "at least 0 and below 1", p.sparsity);
  }
  if (n_samples < 0 || n_samples > max_signal_length) {
    throw_bad_parameter("n_samples", "between 0 and 2147483647", n_samples);
  }

  // The highest bin first, by the design's own formula, so that a huge n_bins whose top
  // frequencies overflow is refused before the bins' arrays are made.
  const double fmin = p.fmin > 0 ? p.fmin : default_fmin;
  const double f_top =
      std::exp2(static_cast<double>(p.n_bins - 1) * (1.0 / p.bins_per_octave)) * fmin;
  if (!finite_and_positive(f_top)) {
    throw_bad_design(p, "a centre frequency of " + format_value(f_top) + " Hz at bin " +
                            std::to_string(p.n_bins - 1));
  }

  // For a very large bank, a lower bound of the kernels' total size before its arrays are
  // allocated (smaller banks get the exact, more telling checks below): no bin's filter is
  // shorter than the top bin's at the lowest rate early decimation can reach (sr / 2^t, t the
  // hop's factors of two), and every bin's row needs an FFT at least that long. Half the bound
  // leaves room for rounding and the one-sided bandwidths at the bank's ends.
  {
    const double r = 1.0 / p.bins_per_octave;
    const double e = std::exp2(2.0 * r);
    const double alpha = (e - 1) / (e + 1);
    const int trailing_zeros = std::countr_zero(static_cast<uint32_t>(p.hop));
    const double shortest = (p.filter_scale * std::ldexp(p.sr, -trailing_zeros)) / (f_top * alpha);
    const double least_points = 0.5 * static_cast<double>(p.n_bins) * std::max(1.0, shortest);
    if (p.n_bins > (1 << 20) && least_points > max_kernel_points) throw_too_much_kernel(p, least_points);
  }

  CqtPlan result;
  result.layout = plan_octaves(p);
  const OctavePlan& plan = result.layout;
  const FilterBank& bank = plan.bank;
  check_bins(p, bank.freqs, "centre frequency", " Hz");
  check_bins(p, bank.alphas, "relative bandwidth", "");
  const double cutoff = plan.cutoff;
  if (!finite_and_positive(cutoff)) throw_bad_design(p, "a cutoff of " + format_value(cutoff) + " Hz");

  const double base_sr = plan.base_sr;
  const int64_t length = stage_length(n_samples, plan.n_early);
  const int32_t hop = p.hop >> plan.n_early;
  const int64_t top_frames = frame_count_of(length, hop);
  // The final scaling multiplies by float(1 / sqrt(L)): a length so short that this overflows
  // would turn every coefficient of its bin into NaN.
  const std::vector<double> lengths =
      request_filter_lengths(bank, p, 0, p.n_bins, base_sr);
  check_bins(p, lengths, "filter length", " samples");
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    if (!std::isfinite(static_cast<float>(1.0 / std::sqrt(lengths[k])))) {
      throw_bad_design(p, "a filter length of " + format_value(lengths[k]) + " samples at bin " +
                              std::to_string(k) + ", too short to scale in single precision");
    }
  }
  // The top octave has the most frames; the engine counts them in 32 bits.
  if (top_frames > max_signal_length) {
    throw std::invalid_argument("n_samples " + std::to_string(n_samples) + " with hop " +
                                std::to_string(p.hop) + " gives " + std::to_string(top_frames) +
                                " frames, more than 2147483647");
  }

  double kernel_points = 0;
  std::vector<int32_t> log2_sizes;
  for (std::size_t o = 0; o < plan.octaves.size(); ++o) {
    const OctaveLayout& octave = plan.octaves[o];
    const double octave_sr = octave.sr;
    const std::vector<double> octave_lengths =
        request_filter_lengths(bank, p, octave.lo, octave.hi - octave.lo, octave_sr);
    // The kernel's phases are taken per sample through 1 / octave_sr: a rate whose reciprocal
    // overflows (below about 5.6e-309 Hz) would fill the kernel, and every result, with NaN.
    if (!std::isfinite(1.0 / octave_sr)) {
      throw_bad_design(p, "an octave analysed at " + format_value(octave_sr) +
                              " Hz, a rate too low to take its reciprocal");
    }
    // A filter under two samples long at its octave's rate keeps at most one tap, which the
    // window's first point (zero for hann) can silence entirely: such a bin would read 0
    // whatever the signal, and only because lower bins pushed it to a lower rate.
    const auto shortest = std::min_element(octave_lengths.begin(), octave_lengths.end());
    if (!(*shortest >= min_filter_length)) {
      const int32_t bin = octave.lo + static_cast<int32_t>(shortest - octave_lengths.begin());
      const bool variable = p.gamma > 0 || p.erb_gamma;
      throw std::invalid_argument(
          std::string(variable ? "gamma and filter_scale" : "filter_scale") + " give bin " +
          std::to_string(bin) + " a filter of " + format_value(*shortest) + " samples at its octave's rate " +
          format_value(octave_sr) + " Hz, shorter than the " + format_value(min_filter_length) +
          " samples a filter needs; " + (variable ? "use a smaller gamma, " : "use ") +
          "a larger filter_scale or fewer bins (" + describe_design(p) + ")");
    }
    const double longest = *std::max_element(octave_lengths.begin(), octave_lengths.end());
    if (!(longest <= max_filter_length)) {
      throw_bad_design(p, "a filter of " + format_value(longest) + " samples in octave " +
                              std::to_string(o) + " (at " + format_value(octave_sr) +
                              " Hz), longer than the largest FFT of 2^30 points");
    }
    log2_sizes.push_back(kernel_log2_fft_size(longest));
    kernel_points += static_cast<double>(octave.hi - octave.lo) * std::ldexp(1.0, log2_sizes.back());
  }
  // A filter longer than any signal the engine takes could never be filled by one: every frame
  // would be mostly padding, at the cost of an FFT of that length per frame.
  {
    const std::vector<double> at_input = request_filter_lengths(bank, p, 0, p.n_bins, p.sr);
    const auto longest = std::max_element(at_input.begin(), at_input.end());
    if (!(*longest <= static_cast<double>(max_signal_length))) {
      throw_bad_design(p, "a filter of " + format_value(*longest) + " samples at the input rate (bin " +
                              std::to_string(longest - at_input.begin()) +
                              "), longer than the longest signal the engine takes (2147483647 samples)");
    }
  }

  if (kernel_points > max_kernel_points) throw_too_much_kernel(p, kernel_points);

  result.footprint = footprint_of(plan, log2_sizes, p, n_samples);
  result.params = p;
  result.n_samples = n_samples;
  result.n_frames = plan_frame_count(plan, n_samples);
  return result;
}

}  // namespace

CqtPlan plan_cqt_request(const CqtParams& p, int64_t n_samples) {
  CqtPlan result = plan_within_limits(p, n_samples);
  const RequestFootprint& footprint = result.footprint;
  const double budget = memory_budget_bytes();
  const double need = footprint.shared_bytes + std::max(footprint.build_bytes, footprint.per_thread_bytes);
  if (need > budget) {
    throw RequestTooLarge(describe_design(p) + ", at hop " + std::to_string(p.hop) + ", needs about " +
                          format_gib(need) + " GiB (octave kernels, FFT work space and the result), more than the " +
                          format_gib(budget) + " GiB this process may use");
  }
  return result;
}

void validate_cqt_request(const CqtParams& params, int64_t n_samples) {
  static_cast<void>(plan_cqt_request(params, n_samples));
}

RequestFootprint estimate_request_footprint(const CqtParams& p, int64_t n_samples) {
  return plan_within_limits(p, n_samples).footprint;
}

double memory_budget_bytes() {
  double budget = std::numeric_limits<double>::infinity();
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) budget = static_cast<double>(pages) * static_cast<double>(page_size);
  // A limit set on the process (ulimit -v, -d) bounds it further.
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      budget = std::min(budget, static_cast<double>(limit.rlim_cur));
    }
  }
  return budget;
}

const char* RequestTooLarge::what() const noexcept { return message_.c_str(); }

}  // namespace velmorand
