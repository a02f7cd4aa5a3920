// Portable fixed-width float vectors (GCC/Clang vector extensions) for kernels that process
// eight independent lanes at once: the compiler maps them to one AVX register, two SSE or two
// NEON registers, depending on the target the including file is compiled for. Arithmetic on
// them is lane-wise IEEE single precision, so a lane's result equals the scalar result.
// The helpers have internal linkage: files built for different targets include this header,
// and a shared out-of-line copy could hand AVX code to the baseline path.
#pragma once

#include <cstring>

namespace velmorand::simd {

typedef float v8f __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));

static inline v8f load8(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
static inline void store8(float* p, v8f v) { std::memcpy(p, &v, sizeof v); }
static inline v8f splat8(float x) { return v8f{x, x, x, x, x, x, x, x}; }

static inline v4f load4(const float* p) {
  v4f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
static inline void store4(float* p, v4f v) { std::memcpy(p, &v, sizeof v); }
static inline v4f splat4(float x) { return v4f{x, x, x, x}; }

}  // namespace velmorand::simd
