// The extension module _velmorand: multi-phase initialisation, CPython 3.13 only (pybind11's
// version check refuses any other interpreter at import), three functions and nothing else.
// One interpreter per process: the engine's caches are process-wide and the entry points hold
// no per-interpreter state that would make sharing them safe to declare.
#include "bindings/arrays.h"
#include "bindings/engine_call.h"

PYBIND11_MODULE(_velmorand, m, pybind11::multiple_interpreters::not_supported()) {
  // Plumbing only, no attribute: the exit hook and fork handlers of the engine library.
  velmorand::bindings::install_engine_calls();
  velmorand::bindings::add_chroma(m);
  velmorand::bindings::add_cqt(m);
}
