// all_finite: whether a float signal holds no NaN and no infinity, the package's check of its
// input, done where it costs least: one pass of integer tests over the bits (no temporary the
// size of the signal, no floating-point exceptions), split over the pool for long signals.
//
// Contract: reads samples[0 .. n - 1] (any alignment, may be null when n is 0), writes nothing,
// allocates nothing on the calling thread. With threads, from 2^20 samples the scan runs as contiguous ranges
// of at least 2^19 samples on the pool (parallel_ranges.h: VELMORAND_THREADS, or the call's
// count), each stopping early once another range has found a non-finite sample. Thread-safe.
// Throws what run_ranges_on_threads throws (a refused thread start, Cancelled).
#pragma once

#include <cstdint>
#include <stdexcept>

namespace velmorand {

// What a transform with CqtParams::require_finite throws for a signal that is not finite.
class NonFiniteSignal : public std::invalid_argument {
 public:
  NonFiniteSignal() : std::invalid_argument("y must be finite: it holds NaN or infinite samples") {}
};

bool all_finite(const float* samples, int64_t n, bool threads = true);

}  // namespace velmorand
