// Facts about the running engine that the package reports (show_versions, --version), its
// thread controls (the process-wide limit behind velmorand.set_num_threads and the threadpoolctl
// controller, and the per-thread share that batches of signals give each of their threads) and
// the kernel cache's budget.
#include <climits>
#include <cstdint>
#include <optional>

#include <pybind11/stl.h>

#include "bindings/core/core.h"
#include "bindings/engine_call.h"
#include "common/cpu_dispatch.h"
#include "engine/cqt.h"
#include "engine/kernel_cache.h"
#include "engine/parallel_ranges.h"
#include "engine/thread_pool.h"

namespace velmorand::core_bindings {

namespace {

// Turns a Python thread count into the engine's form, where 0 stands for no setting. None gives 0,
// 3 gives 3, and an explicit 0 is refused instead of being read as None.
int32_t checked_count(const py::object& n, const char* name) {
  if (n.is_none()) return 0;
  // Python's bool is a subclass of int, so True would otherwise pass as 1 thread. The index check
  // admits NumPy integers and refuses floats, even 2.0.
  if (py::isinstance<py::bool_>(n) || !PyIndex_Check(n.ptr())) {
    throw py::type_error(std::string(name) + " must be an integer or None, got " +
                         std::string(py::str(py::type::of(n).attr("__name__"))));
  }
  // PyNumber_Index returns a new reference, hence the steal. The value stays a Python integer
  // through both comparisons, so 10**30 is capped to the maximum; the cast to int32_t happens only
  // once it is known to fit.
  const py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(n.ptr()));
  if (value < py::int_(1)) {
    throw py::value_error(std::string(name) + " must be at least 1 or None, got " +
                          std::string(py::str(value)));
  }
  // More threads than the engine ever uses in one loop mean the same as its maximum.
  return value > py::int_(max_worker_threads) ? max_worker_threads : value.cast<int32_t>();
}

}  // namespace

void add_runtime(py::module_& m) {
  // Comes before the definitions below, and before those of the other add_ functions too, as the
  // module's set-up calls add_runtime first.
  bindings::install_engine_calls();
  m.def(
      "simd_path", [] { return std::string(simd_path_name(active_simd_path())); },
      "Name of the SIMD path the engine's kernels run on in this process.");
  // A count below 1 is reported as 1; wake_threads passes the same count on without this floor.
  m.def(
      "get_num_threads",
      [] { return std::max(bindings::call_thread_count(), 1); },
      "Threads a transform started now from this thread would use (at least 1).");
  m.def(
      "get_thread_limit", [] { return bindings::thread_limit(); },
      "The process-wide thread limit, 0 when none is set.");
  m.def(
      "set_thread_limit",
      [](const py::object& n) {
        // Read before the change so that it can be returned. A caller that restores it later must
        // turn 0 back into None, because checked_count refuses 0.
        const int32_t previous = bindings::thread_limit();
        // checked_count runs before the setter, so a refused n raises with the old limit still in
        // force.
        bindings::set_thread_limit(checked_count(n, "n"));
        return previous;
      },
      py::arg("n"), py::pos_only(), "Sets the process-wide thread limit (None: none); returns the previous one.");
  m.def(
      "get_thread_override", [] { return bindings::thread_override(); },
      "This thread's own thread count, 0 when none is set.");
  m.def(
      "set_thread_override",
      [](const py::object& n) {
        // Follows the same rules as set_thread_limit, including 0 for none in the result, but
        // touches the calling thread's setting only. The streams' OneThread saves and restores
        // this same value around an engine call.
        const int32_t previous = bindings::thread_override();
        bindings::set_thread_override(checked_count(n, "n"));
        return previous;
      },
      py::arg("n"), py::pos_only(), "Sets this thread's own thread count (None: none); returns the previous one.");
  m.def(
      "cancel_calls_of_threads",
      [](const std::vector<unsigned long>& threads) { return bindings::cancel_calls_of_threads(threads); },
      py::arg("threads"), py::pos_only(),
      "Stops the transforms running on the given Python threads (idents): they raise "
      "KeyboardInterrupt. Returns how many were running.");
  m.def(
      "wake_threads",
      [](int64_t n_signals, int64_t n_samples, int64_t hop) {
        // The thread count is looked up for the calling thread, so a call from a different thread
        // than the transform's could wake for another count.
        wake_workers_for_cqt(n_signals, n_samples, hop, bindings::call_thread_count());
      },
      py::arg("n_signals"), py::arg("n_samples"), py::arg("hop"), py::pos_only(),
      "Wakes the parked workers that a transform of n_signals signals of n_samples samples at hop, "
      "started next from this thread, will use: call it before the request's checks.");
  m.def("pool_thread_count", &pool_thread_count,
        "Worker threads the engine's pool holds now (one pool per process).");
  m.def(
      "kernel_cache_info",
      [] {
        // The figures are copied into a plain struct within the engine call; the dict is filled
        // only afterwards, since making Python objects needs the interpreter lock.
        const KernelCacheInfo info = bindings::run_engine_for([] { return kernel_cache_info(); });
        py::dict d;
        d["entries"] = info.entries;
        d["bytes"] = info.bytes;
        d["budget"] = info.budget;
        d["hits"] = info.hits;
        d["builds"] = info.builds;
        d["evictions"] = info.evictions;
        return d;
      },
      "The kernel cache's entries, bytes and budget, and its hits, builds and evictions so far.");
  m.def(
      "set_kernel_cache_budget",
      [](int64_t n_bytes) {
        // run_engine_for is used where run_engine would not do, because the previous budget has to
        // come back as the result. n_bytes is passed on without a range check in this layer.
        return bindings::run_engine_for([n_bytes] { return set_kernel_cache_budget(n_bytes); });
      },
      py::arg("n_bytes"), py::pos_only(), "Sets the kernel cache's budget in bytes; returns the previous one.");
  // The outer lambda discards any result, so Python receives None. A transform that needs a
  // dropped kernel afterwards has to build it again.
  m.def(
      "clear_kernel_cache", [] { bindings::run_engine([] { clear_kernel_cache(); }); },
      "Drops every cached kernel.");
}

}  // namespace velmorand::core_bindings
