// AVX2 kernels (placeholder until the SIMD kernels land).
