#include "engine/kernel_cache.h"

#include <map>
#include <mutex>
#include <utility>

namespace velmorand {

namespace {

struct KernelCache {
  std::mutex mutex;
  // Node-based, so an entry's address never changes and callers keep plain references.
  std::map<KernelKey, OctaveKernel> kernels;
  int64_t n_entries = 0;
};

// Created on first use (thread-safe static initialisation), destroyed at process exit.
KernelCache& kernel_cache() {
  static KernelCache cache;
  return cache;
}

}  // namespace

bool operator<(const KernelKey& a, const KernelKey& b) {
  // Field by field, exact less-than both ways, no tolerance: equal keys must come from
  // bit-identical designs.
  if (a.octave_sr < b.octave_sr) return true;
  if (b.octave_sr < a.octave_sr) return false;
  if (a.base_sr < b.base_sr) return true;
  if (b.base_sr < a.base_sr) return false;
  if (a.n_rows < b.n_rows) return true;
  if (b.n_rows < a.n_rows) return false;
  if (a.f_low < b.f_low) return true;
  if (b.f_low < a.f_low) return false;
  if (a.f_high < b.f_high) return true;
  if (b.f_high < a.f_high) return false;
  if (a.filter_scale < b.filter_scale) return true;
  if (b.filter_scale < a.filter_scale) return false;
  if (a.sparsity < b.sparsity) return true;
  if (b.sparsity < a.sparsity) return false;
  return a.one_bin_alpha < b.one_bin_alpha;
}

const OctaveKernel& get_octave_kernel(const KernelKey& key, const double* freqs, const double* alphas,
                                      double octave_sr, double base_sr, double filter_scale,
                                      double sparsity) {
  KernelCache& cache = kernel_cache();
  // Held through the build as well: two threads missing the same key never both build it.
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.kernels.lower_bound(key);
  if (it != cache.kernels.end() && !(key < it->first)) return it->second;
  // A throwing build or node allocation leaves the map as it was.
  OctaveKernel kernel =
      build_octave_kernel(freqs, alphas, key.n_rows, octave_sr, base_sr, filter_scale, sparsity);
  it = cache.kernels.emplace_hint(it, key, std::move(kernel));
  ++cache.n_entries;
  return it->second;
}

const OctaveKernel& request_octave_kernel(const FilterBank& bank, const CqtParams& params, int32_t lo,
                                          int32_t hi, double octave_sr, double base_sr) {
  const int32_t n_rows = hi - lo;
  KernelKey key;
  key.octave_sr = octave_sr;
  key.base_sr = base_sr;
  key.n_rows = n_rows;
  key.f_low = bank.freqs[lo];
  key.f_high = bank.freqs[hi - 1];
  key.filter_scale = params.filter_scale;
  key.sparsity = params.sparsity;
  key.one_bin_alpha = n_rows == 1 ? bank.alphas[lo] : 0.0;
  return get_octave_kernel(key, bank.freqs.data() + lo, bank.alphas.data() + lo, octave_sr, base_sr,
                           params.filter_scale, params.sparsity);
}

int64_t kernel_cache_size() {
  KernelCache& cache = kernel_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.n_entries;
}

}  // namespace velmorand
