#include "engine/kernel_cache.h"

#include <map>
#include <new>
#include <mutex>
#include <utility>

#include "common/fork_guard.h"

namespace velmorand {

namespace {

// Two locks, so that fork() never waits for a build: the build lock is held through a build
// (one build at a time, no key built twice); the map lock only to look up or insert, never
// while waiting for anything, so it can be held across fork() and the child's map is whole.
// Lock order: build, then map or the FFT setup cache.
struct KernelCache {
  std::mutex build_mutex;
  std::mutex mutex;
  // Node-based, so an entry's address never changes and callers keep plain references.
  std::map<KernelKey, OctaveKernel> kernels;
  int64_t n_entries = 0;
};

KernelCache* the_cache = nullptr;

void reset_build_lock_in_child() {
  // A build in progress at the fork belonged to a thread the child does not have.
  new (&the_cache->build_mutex) std::mutex();
}

// Created on first use (thread-safe static initialisation) and never destroyed: threads that
// are still inside a transform while the process exits keep using its kernels.
KernelCache& kernel_cache() {
  static KernelCache* const cache = [] {
    the_cache = new KernelCache();
    fork_guard::hold_across_fork(the_cache->mutex);
    fork_guard::on_fork_child(reset_build_lock_in_child);
    return the_cache;
  }();
  return *cache;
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
  const auto find = [&cache, &key]() -> const OctaveKernel* {
    const std::lock_guard<std::mutex> lock(cache.mutex);
    const auto it = cache.kernels.find(key);
    return it == cache.kernels.end() ? nullptr : &it->second;
  };
  if (const OctaveKernel* found = find()) return *found;
  // Two threads missing the same key never both build it: the second finds it built.
  const std::lock_guard<std::mutex> building(cache.build_mutex);
  if (const OctaveKernel* found = find()) return *found;
  // A throwing (or cancelled) build or node allocation leaves the map as it was.
  OctaveKernel kernel =
      build_octave_kernel(freqs, alphas, key.n_rows, octave_sr, base_sr, filter_scale, sparsity);
  const std::lock_guard<std::mutex> lock(cache.mutex);
  const auto it = cache.kernels.emplace(key, std::move(kernel)).first;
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
