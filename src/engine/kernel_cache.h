// KernelCache: the process-wide map of built octave kernels, keyed exactly by what determines
// them. Kernels are built once per key, one build at a time, and then shared, read only, for
// the life of the process (the cache is never destroyed, and stays consistent across fork()).
#pragma once

#include <cstdint>

#include "engine/cqt.h"
#include "engine/filter_bank.h"
#include "engine/octave_kernel.h"

namespace velmorand {

// Compared field by field in this order with exact less-than, no tolerance.
struct KernelKey {
  double octave_sr = 0;
  double base_sr = 0;
  int32_t n_rows = 0;
  double f_low = 0;
  double f_high = 0;
  double filter_scale = 0;
  double sparsity = 0;
  // A one-bin octave's bandwidth is not implied by its frequency (it depends on
  // bins_per_octave), so such octaves carry it here; 0 for octaves of two or more bins.
  double one_bin_alpha = 0;
};

bool operator<(const KernelKey& a, const KernelKey& b);

// The cached kernel for key, built from the slices on a miss (under the cache's build lock, so
// two threads never build the same key). The reference stays valid and the kernel unchanged
// until the process exits. Thread-safe. Lock order: this cache's build lock, then its map lock
// or the FFT setup cache. A failed or cancelled build inserts nothing and rethrows.
const OctaveKernel& get_octave_kernel(const KernelKey& key, const double* freqs, const double* alphas,
                                      double octave_sr, double base_sr, double filter_scale,
                                      double sparsity);

// The cached kernel of the octave holding bins [lo, hi) of bank for params, analysed at
// octave_sr with base_sr the rate after early decimation: builds the key from everything that
// determines the kernel and calls get_octave_kernel. Thread-safe, as get_octave_kernel.
const OctaveKernel& request_octave_kernel(const FilterBank& bank, const CqtParams& params, int32_t lo,
                                          int32_t hi, double octave_sr, double base_sr);

// Entries in the cache so far.
int64_t kernel_cache_size();

}  // namespace velmorand
