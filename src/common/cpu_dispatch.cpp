/*
 * Finds the widest instruction path that build and processor both support, once per process, and
 * lets a forced value override it. active_simd_path reads the forced value first and falls back to
 * the cached detection. Forcing is checked against that same detection, so a stored path is one
 * that can run here.
 */
#include "common/cpu_dispatch.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace velmorand {

namespace {

// -1: automatic; otherwise the forced path's enumerator.
std::atomic<int> g_forced{-1};

SimdPath detect_best_path() {
#if defined(VELMORAND_HAVE_AVX2_PATH) && (defined(__x86_64__) || defined(_M_X64))
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return SimdPath::portable;
#if defined(VELMORAND_HAVE_AVX512_PATH)
  // libgcc and compiler-rt report AVX-512 only when XCR0 says the OS saves the zmm state.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw")) {
    return SimdPath::avx512;
  }
#endif
  return SimdPath::avx2;
#else
  return SimdPath::portable;
#endif
}

SimdPath best_path() {
  // A local static is initialised once even when several threads arrive together; later calls only
  // read it.
  static const SimdPath best = detect_best_path();
  return best;
}

}  // namespace

// Relies on the enumerators rising from portable to avx512: with avx2 as the best path, avx512
// compares 2 <= 1 and is refused. A forced path does not change the answer.
bool simd_path_available(SimdPath path) {
  // The paths are tiers: a processor that runs one runs every lower one.
  return static_cast<int>(path) <= static_cast<int>(best_path());
}

bool avx2_path_available() { return simd_path_available(SimdPath::avx2); }
bool avx512_path_available() { return simd_path_available(SimdPath::avx512); }

SimdPath active_simd_path() {
  const int forced = g_forced.load(std::memory_order_relaxed);
  return forced < 0 ? best_path() : static_cast<SimdPath>(forced);
}

const char* simd_path_name(SimdPath path) {
  switch (path) {
    case SimdPath::avx2:
      return "avx2";
    case SimdPath::avx512:
      return "avx512";
    case SimdPath::portable:
      break;
  }
  return "portable";
}

namespace detail {

void force_simd_path(std::optional<SimdPath> path) {
  // The check comes before the store, so a refused path leaves the earlier choice in force.
  if (path && !simd_path_available(*path)) {
    throw std::invalid_argument(std::string("force_simd_path: path ") + simd_path_name(*path) +
                                " is not available on this build or processor");
  }
  g_forced.store(path ? static_cast<int>(*path) : -1, std::memory_order_relaxed);
}

void force_portable_simd(bool force) {
  force_simd_path(force ? std::optional<SimdPath>(SimdPath::portable) : std::nullopt);
}

}  // namespace detail

}  // namespace velmorand
