// KernelCache: the process-wide map of built octave kernels, keyed exactly by what determines
// them. Kernels are built once per key, one build at a time, and then shared, read only. The
// cache keeps at most its byte budget of kernels, dropping the least recently used first; a
// dropped kernel lives on while any caller still holds it, and is built again, bit for bit the
// same, when next asked for. The cache object is never destroyed and stays consistent across
// fork().
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/cqt.h"
#include "engine/filter_bank.h"
#include "engine/octave_kernel.h"

namespace velmorand {

// Everything build_octave_kernel reads, so that equal keys always mean bit-identical kernels,
// whatever the requests that made them (one-bin octaves, the one-sided bandwidths at a bank's
// ends, explicit frequencies, variable-Q lengths): the kernel is a function of the key alone.
// Compared field by field in this order with exact less-than, no tolerance; the vectors
// lexicographically.
struct KernelKey {
  double octave_sr = 0;
  double base_sr = 0;
  int32_t n_rows = 0;
  double sparsity = 0;
  int32_t window_kind = 0;
  double window_param = 0;
  double norm = 1;
  std::vector<double> freqs;    // the octave's n_rows centre frequencies, Hz
  std::vector<double> lengths;  // their filter lengths at octave_sr, samples
};

bool operator<(const KernelKey& a, const KernelKey& b);

// The cached kernel for key, built from the key on a miss (under the cache's build lock, so two
// threads never build the same key) and then made the most recently used. The kernel stays
// valid and unchanged while the caller holds it, evicted or not. Thread-safe. Lock order: this
// cache's build lock, then its map lock or the FFT setup cache. A failed or cancelled build
// inserts nothing and rethrows. Needs freqs and lengths of n_rows values each.
std::shared_ptr<const OctaveKernel> get_octave_kernel(const KernelKey& key);

// The key of the octave holding bins [lo, hi) of bank for params, analysed at octave_sr with
// base_sr the rate after early decimation (lengths from request_filter_lengths).
KernelKey octave_kernel_key(const FilterBank& bank, const CqtParams& params, int32_t lo, int32_t hi,
                            double octave_sr, double base_sr);

// get_octave_kernel(octave_kernel_key(...)). Thread-safe, as get_octave_kernel.
std::shared_ptr<const OctaveKernel> request_octave_kernel(const FilterBank& bank, const CqtParams& params, int32_t lo,
                                          int32_t hi, double octave_sr, double base_sr);

// Entries in the cache now.
int64_t kernel_cache_size();

// Default budget: room for the kernels of hundreds of ordinary requests (those of 84 bins at
// 22050 Hz take about 25 KiB, of 252 bins at 44100 Hz about 55 KiB), while a process that meets
// thousands of distinct designs (a tuning estimated per file) stays bounded.
inline constexpr int64_t default_kernel_cache_budget = int64_t{32} << 20;

// What the cache holds and has done since the process started.
struct KernelCacheInfo {
  int64_t entries = 0;
  int64_t bytes = 0;    // the entries' kernels and keys, as counted against the budget
  int64_t budget = 0;
  int64_t hits = 0;
  int64_t builds = 0;
  int64_t evictions = 0;
};
KernelCacheInfo kernel_cache_info();

// The budget in bytes, at first the environment's VELMORAND_KERNEL_CACHE_BYTES (a whole
// number of bytes, 0 to keep no kernel beyond the calls using it) or else
// default_kernel_cache_budget. Setting it evicts at once down to the new budget and returns the
// previous one. Throws std::invalid_argument for a negative budget, and from any cache
// operation while the environment's value is not a whole number of at least 0.
int64_t set_kernel_cache_budget(int64_t n_bytes);
int64_t kernel_cache_budget();

// Drops every entry (kernels in use live on with their users). Thread-safe.
void clear_kernel_cache();

}  // namespace velmorand
