// One kernel family's builds, one per SIMD tier, and the choice among them.
//
// A family lists its builds once, in a KernelTiers table beside its dispatching code; a tier
// with no build of its own (nullptr, or a tier this build does not compile) falls back to the
// next lower tier that has one, down to the portable build every family has. pick() chooses
// for the path in use (cpu_dispatch.h), so forcing a path in tests reaches every family.
//
// How a kernel is written: its body once, in <kernel>_kernel.inc, and one file per tier,
// <kernel>_<tier>.cpp (tiers portable, avx2, avx512), that includes the body inside the
// kernel's namespace after defining
//   VELMORAND_KERNEL_NAME   the function to define, <function>_<tier>
// and, for kernels parameterised by them,
//   VELMORAND_KERNEL_WIDTH  the tier's vector width in floats (4: SSE2 or NEON, 8: AVX, 16: AVX-512)
//   VELMORAND_KERNEL_LANES  the frames of one batch, one per lane
//   VELMORAND_KERNEL_STEP, VELMORAND_KERNEL_ROWS  the kernel's own unrolling.
// The tier files are added with velmorand_add_kernel (CMakeLists.txt), which sets their compile
// options and puts the wide ones under the build check. The FFT's tier files look the same
// (VELMORAND_KERNEL_TIER names the tier, VELMORAND_KERNEL_LANES the lanes); as its kernels
// share a dozen helpers, fft_kernels_tier.inc puts them into a namespace per tier and stamps
// the entry points that forward to them.
#pragma once

#include "common/cpu_dispatch.h"

namespace velmorand {

// The entries for the AVX2 and AVX-512 builds: the function where this build compiles that
// tier, nullptr where it does not (other processors), so tables need no #if of their own.
#if defined(VELMORAND_HAVE_AVX2_PATH)
#define VELMORAND_AVX2_BUILD(function) (function)
#else
#define VELMORAND_AVX2_BUILD(function) nullptr
#endif
#if defined(VELMORAND_HAVE_AVX512_PATH)
#define VELMORAND_AVX512_BUILD(function) (function)
#else
#define VELMORAND_AVX512_BUILD(function) nullptr
#endif

template <class Function>
struct KernelTiers {
  Function portable;           // never null
  Function avx2 = nullptr;     // nullptr: the portable build
  Function avx512 = nullptr;   // nullptr: the avx2 build (or, without one, the portable)

  // The build for `path`, or the nearest lower tier's.
  constexpr Function for_path(SimdPath path) const {
    if (path == SimdPath::avx512 && avx512 != nullptr) return avx512;
    if (path != SimdPath::portable && avx2 != nullptr) return avx2;
    return portable;
  }
  // The build for the path in use.
  Function pick() const { return for_path(active_simd_path()); }
};

}  // namespace velmorand
