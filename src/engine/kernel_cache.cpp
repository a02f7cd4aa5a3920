#include "engine/kernel_cache.h"

#include <algorithm>
#include <charconv>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/fork_guard.h"

namespace velmorand {

namespace {

// What an entry costs against the budget: its kernel's and its key's arrays and a node's
// bookkeeping.
int64_t entry_bytes(const KernelKey& key, const OctaveKernel& kernel) {
  constexpr int64_t node_overhead = 256;
  return node_overhead +
         static_cast<int64_t>(kernel.row_offsets.capacity() * sizeof(int32_t) +
                              kernel.columns.capacity() * sizeof(int32_t) +
                              kernel.values.capacity() * sizeof(std::complex<float>) +
                              (key.freqs.capacity() + key.lengths.capacity()) * sizeof(double));
}

struct Entry;
using KernelMap = std::map<KernelKey, Entry>;

struct Entry {
  std::shared_ptr<const OctaveKernel> kernel;
  int64_t bytes = 0;
  std::list<KernelMap::iterator>::iterator recency;
};

// Two locks, so that fork() never waits for a build: the build lock is held through a build
// (one build at a time, no key built twice); the map lock only to look up, insert or evict,
// never while waiting for anything, so it can be held across fork() and the child's map is
// whole. Lock order: build, then map or the FFT setup cache.
struct KernelCache {
  std::mutex build_mutex;
  std::mutex mutex;
  KernelMap kernels;
  std::list<KernelMap::iterator> recency;  // most recently used first
  int64_t bytes = 0;
  int64_t budget = default_kernel_cache_budget;
  bool budget_read = false;  // from the environment, on the first operation
  int64_t hits = 0;
  int64_t builds = 0;
  int64_t evictions = 0;
};

KernelCache* the_cache = nullptr;

void reset_build_lock_in_child() {
  // A build in progress at the fork belonged to a thread the child does not have.
  new (&the_cache->build_mutex) std::mutex();
}

// Created on first use (thread-safe static initialisation) and never destroyed: threads that
// are still inside a transform while the process exits keep using it.
KernelCache& kernel_cache() {
  static KernelCache* const cache = [] {
    the_cache = new KernelCache();
    fork_guard::hold_across_fork(the_cache->mutex);
    fork_guard::on_fork_child(reset_build_lock_in_child);
    return the_cache;
  }();
  return *cache;
}

constexpr const char* budget_variable = "VELMORAND_KERNEL_CACHE_BYTES";

// The environment's budget, or the default when the variable is unset or empty.
int64_t budget_from_environment() {
  const char* text = std::getenv(budget_variable);
  if (text == nullptr || *text == '\0') return default_kernel_cache_budget;
  int64_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [last, error] = std::from_chars(text, end, value);
  if (error != std::errc() || last != end || value < 0) {
    throw std::invalid_argument(std::string(budget_variable) +
                                " must be a whole number of bytes, at least 0, got '" + text + "'");
  }
  return value;
}

// Needs the map lock. Reads the environment's budget once: a bad value fails every operation
// until it is fixed or a budget is set.
void read_budget(KernelCache& cache) {
  if (cache.budget_read) return;
  cache.budget = budget_from_environment();
  cache.budget_read = true;
}

// Needs the map lock. Unlinks the least recently used entries until the cache fits its budget;
// their kernels go to dropped, to be released after the lock.
void evict_to_budget(KernelCache& cache, std::vector<std::shared_ptr<const OctaveKernel>>& dropped) {
  while (cache.bytes > cache.budget && !cache.recency.empty()) {
    const KernelMap::iterator victim = cache.recency.back();
    cache.recency.pop_back();
    cache.bytes -= victim->second.bytes;
    dropped.push_back(std::move(victim->second.kernel));
    cache.kernels.erase(victim);
    ++cache.evictions;
  }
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

std::shared_ptr<const OctaveKernel> get_octave_kernel(const KernelKey& key) {
  const auto n = static_cast<std::size_t>(key.n_rows);
  if (key.n_rows < 1 || key.freqs.size() != n || key.lengths.size() != n) {
    throw std::invalid_argument("kernel key: freqs and lengths must hold n_rows (at least 1) values");
  }
  KernelCache& cache = kernel_cache();
  const auto find = [&cache, &key]() -> std::shared_ptr<const OctaveKernel> {
    const std::lock_guard<std::mutex> lock(cache.mutex);
    read_budget(cache);
    const auto it = cache.kernels.find(key);
    if (it == cache.kernels.end()) return nullptr;
    cache.recency.splice(cache.recency.begin(), cache.recency, it->second.recency);
    ++cache.hits;
    return it->second.kernel;
  };
  if (auto found = find()) return found;
  // Two threads missing the same key never both build it: the second finds it built.
  const std::lock_guard<std::mutex> building(cache.build_mutex);
  if (auto found = find()) return found;
  // A throwing (or cancelled) build or node allocation leaves the map as it was.
  WindowSpec window;
  window.kind = static_cast<WindowKind>(key.window_kind);
  window.param = key.window_param;
  auto kernel = std::make_shared<const OctaveKernel>(
      build_octave_kernel(key.freqs.data(), key.lengths.data(), key.n_rows, key.octave_sr,
                          key.base_sr, KernelShape{window, key.norm, key.sparsity}));
  const int64_t bytes = entry_bytes(key, *kernel);
  std::vector<std::shared_ptr<const OctaveKernel>> dropped;
  {
    const std::lock_guard<std::mutex> lock(cache.mutex);
    dropped.reserve(cache.recency.size() + 1);
    cache.recency.emplace_front();  // first, so that a failed allocation leaves the map as it was
    try {
      const auto it = cache.kernels.emplace(key, Entry{kernel, bytes, cache.recency.begin()}).first;
      cache.recency.front() = it;
    } catch (...) {
      cache.recency.pop_front();
      throw;
    }
    cache.bytes += bytes;
    ++cache.builds;
    evict_to_budget(cache, dropped);
  }
  return kernel;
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

std::shared_ptr<const OctaveKernel> request_octave_kernel(const FilterBank& bank, const CqtParams& params, int32_t lo,
                                          int32_t hi, double octave_sr, double base_sr) {
  return get_octave_kernel(octave_kernel_key(bank, params, lo, hi, octave_sr, base_sr));
}

int64_t kernel_cache_size() {
  KernelCache& cache = kernel_cache();
  const std::lock_guard<std::mutex> lock(cache.mutex);
  return static_cast<int64_t>(cache.kernels.size());
}

KernelCacheInfo kernel_cache_info() {
  KernelCache& cache = kernel_cache();
  const std::lock_guard<std::mutex> lock(cache.mutex);
  read_budget(cache);
  KernelCacheInfo info;
  info.entries = static_cast<int64_t>(cache.kernels.size());
  info.bytes = cache.bytes;
  info.budget = cache.budget;
  info.hits = cache.hits;
  info.builds = cache.builds;
  info.evictions = cache.evictions;
  return info;
}

int64_t kernel_cache_budget() { return kernel_cache_info().budget; }

int64_t set_kernel_cache_budget(int64_t n_bytes) {
  if (n_bytes < 0) {
    throw std::invalid_argument("the kernel cache budget must be at least 0 bytes, got " +
                                std::to_string(n_bytes));
  }
  KernelCache& cache = kernel_cache();
  std::vector<std::shared_ptr<const OctaveKernel>> dropped;
  const std::lock_guard<std::mutex> lock(cache.mutex);
  // An explicit budget replaces the environment's, even a bad one.
  const int64_t previous = cache.budget_read ? cache.budget : default_kernel_cache_budget;
  cache.budget = n_bytes;
  cache.budget_read = true;
  dropped.reserve(cache.recency.size());
  evict_to_budget(cache, dropped);
  return previous;
}

void clear_kernel_cache() {
  KernelCache& cache = kernel_cache();
  std::vector<std::shared_ptr<const OctaveKernel>> dropped;
  const std::lock_guard<std::mutex> lock(cache.mutex);
  dropped.reserve(cache.recency.size());
  const int64_t budget = cache.budget;
  cache.budget = 0;
  evict_to_budget(cache, dropped);
  cache.budget = budget;
}

}  // namespace velmorand
