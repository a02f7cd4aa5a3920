// Baseline-target kernels (placeholder until the SIMD kernels land).
