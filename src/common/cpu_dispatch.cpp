#include "common/cpu_dispatch.h"

#include <atomic>

namespace velmorand {

namespace {
std::atomic<bool> g_force_portable{false};

bool detect_avx2() {
#if defined(VELMORAND_HAVE_AVX2_PATH) && (defined(__x86_64__) || defined(_M_X64))
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}
}  // namespace

bool avx2_path_available() {
  static const bool available = detect_avx2();
  return available;
}

SimdPath active_simd_path() {
  if (g_force_portable.load(std::memory_order_relaxed)) return SimdPath::portable;
  return avx2_path_available() ? SimdPath::avx2 : SimdPath::portable;
}

const char* simd_path_name(SimdPath path) { return path == SimdPath::avx2 ? "avx2" : "portable"; }

namespace detail {
void force_portable_simd(bool force) { g_force_portable.store(force, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace velmorand
