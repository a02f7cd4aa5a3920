// Baseline build of the adjoint's row spread: four lanes per native vector, two per batch
// (wider generic vectors would go through the stack on a four-wide target).
#include "inverse/row_spread_kernel.h"

namespace velmorand::inverse::detail {

#define VELMORAND_KERNEL_NAME spread_rows_portable
#define VELMORAND_KERNEL_WIDTH 4
#include "inverse/row_spread_kernel.inc"
#undef VELMORAND_KERNEL_WIDTH
#undef VELMORAND_KERNEL_NAME

}  // namespace velmorand::inverse::detail
