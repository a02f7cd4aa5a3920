// Which SIMD path the hot kernels take on this processor.
//
// x86-64 builds carry three paths: the baseline (SSE2, any x86-64), AVX2 (taken when the
// processor reports AVX2 and FMA) and AVX-512 (AVX-512 F, DQ, VL and BW on top of those, with
// the operating system saving the wide registers). Other processors take the portable path.
// Every path performs the same IEEE operations in the same order on each lane, and the build
// forbids fused multiply-adds, so all paths give bit-identical results: the choice changes
// speed, never values. A path is a tier of the processor, not a promise that every kernel
// has a build of that width: on the AVX-512 tier a kernel for which the wider build measured
// no faster keeps its AVX2 build (its KernelTiers table, common/kernel_tiers.h, says why).
#pragma once

#include <optional>

namespace velmorand {

enum class SimdPath { portable, avx2, avx512 };

// The path in use: the best one available, unless the test seam below forces another.
// Thread-safe; cheap enough to call once per kernel call.
SimdPath active_simd_path();

// "portable", "avx2" or "avx512".
const char* simd_path_name(SimdPath path);

// True when this build and processor can run `path` (portable: always).
bool simd_path_available(SimdPath path);
bool avx2_path_available();    // simd_path_available(SimdPath::avx2)
bool avx512_path_available();  // simd_path_available(SimdPath::avx512)

namespace detail {
// Test seam: force `path`, or return to the automatic choice with std::nullopt. Throws
// std::invalid_argument, forcing nothing, for a path this build or processor cannot run.
// Meant to be flipped only while no transform runs.
void force_simd_path(std::optional<SimdPath> path);
// force_simd_path(SimdPath::portable) for true, force_simd_path(std::nullopt) for false.
void force_portable_simd(bool force);
}  // namespace detail

}  // namespace velmorand
