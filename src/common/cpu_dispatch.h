// Which SIMD path the hot kernels take on this processor.
//
// x86-64 builds carry a baseline path (SSE2, any x86-64) and an AVX2 path; the AVX2 one is
// taken when the processor reports both AVX2 and FMA. Other processors take the portable
// path. Every path performs the same IEEE operations in the same order on each lane, and the
// build forbids fused multiply-adds, so all paths give bit-identical results: the choice
// changes speed, never values.
#pragma once

namespace velmorand {

enum class SimdPath { portable, avx2 };

// The path in use. Thread-safe; cheap enough to call once per transform call.
SimdPath active_simd_path();

// "portable" or "avx2".
const char* simd_path_name(SimdPath path);

// True when this build and processor can run the AVX2 path.
bool avx2_path_available();

namespace detail {
// Test seam: force the portable path (true) or return to automatic choice (false).
// Meant to be flipped only while no transform runs.
void force_portable_simd(bool force);
}  // namespace detail

}  // namespace velmorand
