// KernelCache: the process-wide map of built octave kernels, keyed exactly by what determines
// them. Kernels are built once per key, one build at a time, and then shared, read only, for
// the life of the process (the cache is never destroyed, and stays consistent across fork()).
#pragma once

#include <cstdint>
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
// threads never build the same key). The reference stays valid and the kernel unchanged until
// the process exits. Thread-safe. Lock order: this cache's build lock, then its map lock or the
// FFT setup cache. A failed or cancelled build inserts nothing and rethrows. Needs freqs and
// lengths of n_rows values each.
const OctaveKernel& get_octave_kernel(const KernelKey& key);

// The key of the octave holding bins [lo, hi) of bank for params, analysed at octave_sr with
// base_sr the rate after early decimation (lengths from request_filter_lengths).
KernelKey octave_kernel_key(const FilterBank& bank, const CqtParams& params, int32_t lo, int32_t hi,
                            double octave_sr, double base_sr);

// get_octave_kernel(octave_kernel_key(...)). Thread-safe, as get_octave_kernel.
const OctaveKernel& request_octave_kernel(const FilterBank& bank, const CqtParams& params, int32_t lo,
                                          int32_t hi, double octave_sr, double base_sr);

// Entries in the cache so far.
int64_t kernel_cache_size();

}  // namespace velmorand
