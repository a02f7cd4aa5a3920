#include "common/thread_start.h"

#include <cxxabi.h>

namespace velmorand {

void prepare_thread_for_exceptions() noexcept {
  // Declared const: the volatile store keeps the call from being dropped as unused.
  void* volatile globals = abi::__cxa_get_globals();
  (void)globals;
}

}  // namespace velmorand
