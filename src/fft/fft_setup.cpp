#include "fft/fft_setup.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/fork_guard.h"
#include "fft/fft_kernels.h"

namespace velmorand::fft {

int32_t ceil_log2(int64_t n) {
  int32_t k = 0;
  while ((int64_t{1} << k) < n) ++k;
  return k;
}

namespace {

constexpr double two_pi = 6.283185307179586476925286766559;

// e^(-2 pi i j / n) in double. The angle is folded into the first octant first, so the table
// has the symmetries of the unit circle exactly (W^(n/4) = -i, W^(n/2) = -1, ...).
void unit_root(int64_t j, int64_t n, double* re, double* im) {
  j %= n;
  if (n % 4 != 0) {  // n = 1 or 2
    *re = j == 0 ? 1.0 : -1.0;
    *im = 0.0;
    return;
  }
  const int64_t quarter = n / 4;
  const int64_t q = j / quarter, u = j % quarter;
  double c, s;  // cos and sin of 2 pi u / n, u < n/4
  if (2 * u <= quarter) {
    const double a = two_pi * (static_cast<double>(u) / static_cast<double>(n));
    c = std::cos(a);
    s = std::sin(a);
  } else {
    const double a = two_pi * (static_cast<double>(quarter - u) / static_cast<double>(n));
    c = std::sin(a);
    s = std::cos(a);
  }
  double cq = c, sq = s;  // turned by q quarter turns
  if (q == 1) {
    cq = -s;
    sq = c;
  } else if (q == 2) {
    cq = -c;
    sq = -s;
  } else if (q == 3) {
    cq = s;
    sq = -c;
  }
  *re = cq;
  *im = -sq;
}

void unit_root_f(int64_t j, int64_t n, float* re, float* im) {
  double r, i;
  unit_root(j, n, &r, &i);
  *re = static_cast<float>(r);
  *im = static_cast<float>(i);
}

// The last-step table of the complex FFT of `size` points, in blocks of eight k
// (see detail::cross_block_floats).
void fill_cross_table(int64_t size, AlignedBuffer& table) {
  using detail::n_lanes;
  const int64_t m = size / n_lanes;
  table.resize(static_cast<std::size_t>(m / n_lanes * detail::cross_block_floats));
  float* w = table.data();
  for (int64_t k0 = 0; k0 < m; k0 += n_lanes) {
    for (int64_t b = 1; b < n_lanes; ++b, w += 2 * n_lanes) {
      for (int64_t i = 0; i < n_lanes; ++i) unit_root_f(b * (k0 + i), size, w + i, w + n_lanes + i);
    }
  }
}

}  // namespace

FftSetup create_fft_setup(int32_t log2n) {
  if (log2n < 0 || log2n > max_log2n) {
    throw std::invalid_argument("fft size 2^" + std::to_string(log2n) + " is outside 2^0 .. 2^30");
  }
  FftSetup s;
  s.log2n = log2n;
  s.n = int32_t{1} << log2n;
  const int64_t n = s.n;

  if (n <= 64) {
    const std::size_t n_small = static_cast<std::size_t>(n / 2);
    s.small_twiddle_re.resize(n_small);
    s.small_twiddle_im.resize(n_small);
    for (std::size_t j = 0; j < n_small; ++j) {
      unit_root_f(static_cast<int64_t>(j), n, &s.small_twiddle_re[j], &s.small_twiddle_im[j]);
    }
  }

  // The lane FFTs run on n/2 points (real batch), n/8 (complex) and n/16 (real single).
  if (n >= 8) {
    s.n_stage_max = std::min<int64_t>(n / 2, detail::stage_table_max);
    s.stage_twiddles.resize(static_cast<std::size_t>(detail::stage_table_offset(2 * s.n_stage_max)));
    for (int64_t c = 4; c <= s.n_stage_max; c *= 2) {
      float* w = s.stage_twiddles.data() + detail::stage_table_offset(c);
      for (int64_t p = 0; p < c / 4; ++p, w += 6) {
        unit_root_f(p, c, w + 0, w + 1);
        unit_root_f(2 * p, c, w + 2, w + 3);
        unit_root_f(3 * p, c, w + 4, w + 5);
      }
    }
  }
  if (s.n_stage_max >= 16) {
    s.stage8_twiddles.resize(static_cast<std::size_t>(detail::stage8_table_offset(2 * s.n_stage_max)));
    for (int64_t c = 16; c <= s.n_stage_max; c *= 2) {
      float* w = s.stage8_twiddles.data() + detail::stage8_table_offset(c);
      for (int64_t p = 0; p < c / 8; ++p) {
        for (int64_t r = 1; r < 8; ++r, w += 2) unit_root_f(r * p, c, w, w + 1);
      }
    }
  }
  // The one-frame transform's block passes read the stage twiddles above eight butterflies at a
  // time (fft_kernels.h, frame_block_floats): a copy in that order, where they are stored.
  const int32_t log2m = log2n - 1;
  if (n >= 2 && detail::frame_block_passes(log2m) > 0 && n / 2 <= s.n_stage_max) {
    const detail::PassPlan plan = detail::plan_passes(log2m);
    s.frame_block.resize(static_cast<std::size_t>(detail::frame_block_floats(log2m)));
    float* w = s.frame_block.data();
    int64_t c = n / 2;
    for (int i = 0; i < detail::frame_block_passes(log2m); ++i) {
      const int64_t radix = plan.radix[i];
      const float* table = radix == 4 ? s.stage_twiddles.data() + detail::stage_table_offset(c)
                                      : s.stage8_twiddles.data() + detail::stage8_table_offset(c);
      const int64_t per_p = radix == 4 ? 6 : 14;
      for (int64_t p0 = 0; p0 < c / radix; p0 += detail::n_lanes) {
        for (int64_t r = 1; r < radix; ++r, w += 2 * detail::n_lanes) {
          for (int64_t b = 0; b < detail::n_lanes; ++b) {
            w[b] = table[per_p * (p0 + b) + 2 * (r - 1)];
            w[detail::n_lanes + b] = table[per_p * (p0 + b) + 2 * (r - 1) + 1];
          }
        }
      }
      c /= radix;
    }
  }

  const bool full_stored = n >= 64 && n <= detail::cross_table_max;
  const bool half_stored = n >= 128 && n / 2 <= detail::cross_table_max;
  if (full_stored) fill_cross_table(n, s.cross_full);
  if (half_stored) fill_cross_table(n / 2, s.cross_half);

  const bool post_stored = n >= 2 && n <= detail::post_table_max;
  if (post_stored) {
    const std::size_t n_post = static_cast<std::size_t>(n / 4 + 1);
    s.post_re.resize(n_post);
    s.post_im.resize(n_post);
    for (std::size_t k = 0; k < n_post; ++k) {
      unit_root_f(static_cast<int64_t>(k), n, &s.post_re[k], &s.post_im[k]);
    }
  }

  const bool stages_stored = n / 2 <= s.n_stage_max || n < 8;
  const bool needs_roots = !stages_stored || (n >= 64 && !full_stored) ||
                           (n >= 128 && !half_stored) || (n >= 2 && !post_stored);
  if (needs_roots) {
    s.root_lo_bits = (log2n + 1) / 2;
    const int64_t n_lo = int64_t{1} << s.root_lo_bits;
    const int64_t n_hi = n >> s.root_lo_bits;
    s.root_lo.resize(static_cast<std::size_t>(2 * n_lo));
    s.root_hi.resize(static_cast<std::size_t>(2 * n_hi));
    for (int64_t j = 0; j < n_lo; ++j) unit_root(j, n, &s.root_lo[2 * j], &s.root_lo[2 * j + 1]);
    for (int64_t j = 0; j < n_hi; ++j) {
      unit_root(j * n_lo, n, &s.root_hi[2 * j], &s.root_hi[2 * j + 1]);
    }
  }
  return s;
}

namespace {
// Setups exist for log2n = 0 .. 30 (create_fft_setup refuses the others).
constexpr int32_t n_sizes = 31;

struct FftSetupCache {
  std::mutex mutex;
  // By log2n, published once built: a lookup that finds one takes no lock (every octave of
  // every range asks once per block, from all threads at once). Never freed: setups live
  // until exit.
  std::atomic<const FftSetup*> built[n_sizes] = {};
  int64_t n_created = 0;
};

FftSetupCache& cache() {
  static FftSetupCache* const instance = [] {
    auto* c = new FftSetupCache();  // setups live until exit
    // Held only to create one setup: fork() may wait for it, and the child's table is then
    // whole.
    fork_guard::hold_across_fork(c->mutex);
    return c;
  }();
  return *instance;
}
}  // namespace

const FftSetup& get_fft_setup(int32_t log2n) {
  if (log2n < 0 || log2n >= n_sizes) create_fft_setup(log2n);  // throws its refusal
  FftSetupCache& c = cache();
  std::atomic<const FftSetup*>& slot = c.built[log2n];
  if (const FftSetup* found = slot.load(std::memory_order_acquire)) return *found;
  std::lock_guard<std::mutex> lock(c.mutex);
  if (const FftSetup* found = slot.load(std::memory_order_relaxed)) return *found;
  // Built inside the lock, so one size is never built twice; if the build throws, nothing is
  // published.
  const FftSetup* setup = new FftSetup(create_fft_setup(log2n));
  ++c.n_created;
  slot.store(setup, std::memory_order_release);
  return *setup;
}

int64_t fft_setup_count() {
  FftSetupCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.n_created;
}

}  // namespace velmorand::fft
