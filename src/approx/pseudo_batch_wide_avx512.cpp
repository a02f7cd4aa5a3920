// AVX-512 build of the pseudo transform's batch arithmetic over the FFT's wide batch: sixteen
// frames, one 512-bit register per bin, so each filter entry's multiply and add covers twice
// the frames of the eight-lane builds. Each lane runs the eight-lane builds' operations in
// their order, so a frame's values do not depend on the batch it went through.
#include "approx/pseudo_batch.h"

namespace velmorand::approx::detail {

#define VELMORAND_KERNEL_NAME pseudo_batch_wide_avx512
#define VELMORAND_KERNEL_LANES 16
#define VELMORAND_KERNEL_WIDTH 16
#include "approx/pseudo_batch_kernel.inc"
#undef VELMORAND_KERNEL_WIDTH
#undef VELMORAND_KERNEL_LANES
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::approx::detail
