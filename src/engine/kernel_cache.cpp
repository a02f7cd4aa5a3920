#include "engine/kernel_cache.h"

#include <algorithm>
#include <map>
#include <new>
#include <mutex>
#include <stdexcept>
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

// -1, 0, 1 for a < b, equal, a > b, exact: equal keys must come from bit-identical designs.
template <typename T>
int compare(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare(a[i], b[i])) return c;
  }
  return compare(a.size(), b.size());
}

}  // namespace

bool operator<(const KernelKey& a, const KernelKey& b) {
  int c = compare(a.octave_sr, b.octave_sr);
  if (c == 0) c = compare(a.base_sr, b.base_sr);
  if (c == 0) c = compare(a.n_rows, b.n_rows);
  if (c == 0) c = compare(a.sparsity, b.sparsity);
  if (c == 0) c = compare(a.window_kind, b.window_kind);
  if (c == 0) c = compare(a.window_param, b.window_param);
  if (c == 0) c = compare(a.norm, b.norm);
  if (c == 0) c = compare(a.freqs, b.freqs);
  if (c == 0) c = compare(a.lengths, b.lengths);
  return c < 0;
}

const OctaveKernel& get_octave_kernel(const KernelKey& key) {
  const auto n = static_cast<std::size_t>(key.n_rows);
  if (key.n_rows < 1 || key.freqs.size() != n || key.lengths.size() != n) {
    throw std::invalid_argument("kernel key: freqs and lengths must hold n_rows (at least 1) values");
  }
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
  WindowSpec window;
  window.kind = static_cast<WindowKind>(key.window_kind);
  window.param = key.window_param;
  OctaveKernel kernel = build_octave_kernel(key.freqs.data(), key.lengths.data(), key.n_rows,
                                            key.octave_sr, key.base_sr,
                                            KernelShape{window, key.norm, key.sparsity});
  const std::lock_guard<std::mutex> lock(cache.mutex);
  const auto it = cache.kernels.emplace(key, std::move(kernel)).first;
  ++cache.n_entries;
  return it->second;
}

KernelKey octave_kernel_key(const FilterBank& bank, const CqtParams& params, int32_t lo, int32_t hi,
                            double octave_sr, double base_sr) {
  KernelKey key;
  key.octave_sr = octave_sr;
  key.base_sr = base_sr;
  key.n_rows = hi - lo;
  key.sparsity = params.sparsity;
  key.window_kind = static_cast<int32_t>(params.window.kind);
  // The parameter shapes only kaiser and tukey: other windows share one key whatever it holds.
  const bool has_param = params.window.kind == WindowKind::kaiser || params.window.kind == WindowKind::tukey;
  key.window_param = has_param ? params.window.param : 0.0;
  key.norm = params.norm;
  key.freqs.assign(bank.freqs.begin() + lo, bank.freqs.begin() + hi);
  key.lengths = request_filter_lengths(bank, params, lo, hi - lo, octave_sr);
  return key;
}

const OctaveKernel& request_octave_kernel(const FilterBank& bank, const CqtParams& params, int32_t lo,
                                          int32_t hi, double octave_sr, double base_sr) {
  return get_octave_kernel(octave_kernel_key(bank, params, lo, hi, octave_sr, base_sr));
}

int64_t kernel_cache_size() {
  KernelCache& cache = kernel_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.n_entries;
}

}  // namespace velmorand
