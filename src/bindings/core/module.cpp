// velmorand._core: multi-phase initialisation, CPython 3.13 only, one interpreter per process
// (the engine's caches are process-wide), as for the bare module.
#include "bindings/core/core.h"

PYBIND11_MODULE(_core, m, pybind11::multiple_interpreters::not_supported()) {
  using namespace velmorand::core_bindings;
  add_runtime(m);
  add_transforms(m);
  add_streams(m);
  add_tuning(m);
  add_inverse(m);
  add_adjoint(m);
  add_facts(m);
  add_convert(m);
  add_audio_blocks(m);
}
