// The bit test of the finiteness scan over one run of samples, compiled for the baseline and,
// on x86-64, for AVX2 and AVX-512 from one source (finite_scan_kernel.inc): an integer test, so every build
// gives the same answer; the wider ones read a run that is already in the cache (the whole
// call scans each block just after the decimator has read it) two to three times as fast.
#pragma once

#include <cstdint>

namespace velmorand::detail {

// True when none of the n floats at bytes (any byte address) has all eight exponent bits set,
// that is when none is a NaN or an infinity. Reads only, allocates nothing, never throws.
bool samples_finite_portable(const unsigned char* bytes, int64_t n);
#if defined(VELMORAND_HAVE_AVX2_PATH)
bool samples_finite_avx2(const unsigned char* bytes, int64_t n);
#endif
#if defined(VELMORAND_HAVE_AVX512_PATH)
bool samples_finite_avx512(const unsigned char* bytes, int64_t n);
#endif

}  // namespace velmorand::detail
