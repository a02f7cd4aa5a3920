// The streams of velmorand._core: one class around the engine's CqtStream that returns each
// call's frames as the complex transform, its magnitude, its chromagram or its moduli summed
// into given pitch classes (for a chromagram normalised in Python), written by the
// engine straight into the array returned. The Python class in velmorand._stream checks the
// request and converts blocks; the engine checks that a block is finite; this layer releases
// the interpreter lock around the engine's work and refuses a second thread that enters a
// stream already in use.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include "bindings/core/core.h"
#include "bindings/engine_call.h"
#include "chroma/fold_chroma.h"
#include "chroma/magnitude.h"
#include "engine/cqt_stream.h"

namespace velmorand::core_bindings {

namespace {

enum class StreamKind { complex, magnitude, chroma };

// The largest call run without releasing the interpreter lock: samples in, and values (bins by
// frames) computed.
constexpr int64_t small_block_samples = 4096;
constexpr int64_t small_block_values = 4096;

using BlockArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

struct StreamBinding {
  CqtStream stream;
  StreamKind kind = StreamKind::complex;
  int32_t n_chroma = 12;
  std::atomic<bool> busy{false};
  // Set when Ctrl-C stopped a call, part-way or as it ended: its frames never reached the caller.
  bool interrupted = false;
  FloatMatrix moduli;  // a chromagram's moduli of one call, kept for the next
  // A short call's coefficients, for its moduli taken in one pass (see run_call).
  std::vector<float> short_re, short_im;
  // The Python layer's conversion of a block that is not float32 samples in a row, with its
  // checks and words; None converts with pybind11's own.
  py::object convert;

  // Only StreamDeleter frees a stream. pybind11 stores the pointer a constructor returns in
  // the Python object before registering the object, which allocates; when that fails (memory
  // short), the returned holder deletes the stream while unwinding, and the object, dropped
  // next, hands the same pointer to this class's operator delete: a no-op here, not a second
  // free.
  static void* operator new(std::size_t n) { return ::operator new(n); }
  static void operator delete(void*) noexcept {}
};

struct StreamDeleter {
  void operator()(StreamBinding* binding) const noexcept {
    binding->~StreamBinding();
    ::operator delete(binding);
  }
};
using StreamHolder = std::unique_ptr<StreamBinding, StreamDeleter>;

// The class's tp_new. pybind11 3.1's own (make_new_instance) lays out the instance it got from
// tp_alloc without checking it, so an allocation that fails when memory runs short ends the
// process on a NULL instead of raising MemoryError; this one is the same with the checks.
extern "C" PyObject* new_stream_object(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;  // MemoryError is set
  try {
    reinterpret_cast<py::detail::instance*>(self)->allocate_layout();
  } catch (...) {
    // Nothing in the instance is set up, so pybind11's dealloc (which reads the layout) must
    // not see it: the memory goes back as tp_alloc took it, with the type's reference.
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
    type->tp_free(self);
    Py_DECREF(type);
    PyErr_NoMemory();
    return nullptr;
  }
  return self;
}

// Marks the stream in use for one call; a concurrent call from another thread is refused
// rather than left to corrupt the state.
class InUse {
 public:
  explicit InUse(StreamBinding& binding) : binding_(binding) {
    if (binding_.busy.exchange(true)) {
      throw std::runtime_error("the stream is in use by another thread; use one stream per thread");
    }
  }
  ~InUse() { binding_.busy.store(false); }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  StreamBinding& binding_;
};

// A stream's work runs on its caller's thread alone, so each call asks for one thread: that
// also spares the engine call its look-up of the default count, which reads the system's
// processor list on every call (a live stream makes hundreds of calls a second). Needs the lock.
class OneThread {
 public:
  OneThread() : saved_(bindings::thread_override()) { bindings::set_thread_override(1); }
  ~OneThread() { bindings::set_thread_override(saved_); }
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;

 private:
  int32_t saved_;
};

// The moduli of a call's frames, written into rows of `stride` floats as the engine hands
// each bin's frames over: element by element, so the pieces do not change a bit.
struct Moduli {
  float* out = nullptr;
  int64_t stride = 0;
  int64_t first_frame = 0;
};

void write_moduli(void* context, int32_t bin, int64_t frame, int64_t n, const float* re, const float* im) {
  const Moduli& m = *static_cast<const Moduli*>(context);
  complex_magnitude(re, im, m.out + static_cast<int64_t>(bin) * m.stride + (frame - m.first_frame), n);
}

// NumPy's array type and the descriptors of the arrays the streams take and make, looked up
// once when the module is set up (add_streams): a function's own static would hold its guard
// while NumPy's look-up runs Python code, and a thread that came to the guard meanwhile would
// wait there holding the interpreter lock that the first thread needs to finish.
struct NumpyTypes {
  const py::detail::npy_api* api = nullptr;
  PyObject* float32 = nullptr;  // NumPy's own descriptors, held for the life of the process
  PyObject* complex64 = nullptr;
};
NumpyTypes numpy_types;

template <typename T>
PyObject* descr_of() {
  return std::is_same_v<T, float> ? numpy_types.float32 : numpy_types.complex64;
}

// A new C-ordered rows x cols array of T, made by NumPy's own call: pybind11's constructor
// would first put the shape and the strides it works out on the heap, twice a call.
template <typename T>
py::array new_frames(py::ssize_t rows, py::ssize_t cols) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, std::complex<float>>);
  const auto& api = *numpy_types.api;
  PyObject* const descr = descr_of<T>();
  const Py_intptr_t dims[2] = {rows, cols};
  Py_INCREF(descr);  // the call steals it
  PyObject* made = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 2, dims, nullptr, nullptr, 0, nullptr);
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::array>(made);
}

// One call (a block, or the flush when block is false): the output array of its kind is made
// first, with the lock, for exactly the frames the call returns, and the engine then writes
// them into it with the lock released; a chromagram folds the call's moduli afterwards. An
// interrupt stops the work part-way through a long block, or comes as a short one ends; either
// way the call's frames are lost to the caller, so an interrupted stream refuses every later
// call instead of returning frames that no longer continue the signal.
// A block comes as an array, whose shape is checked here after the stream's own checks, or
// (array null) as the n samples of a block already known to be one row of float32.
py::array run_call(StreamBinding& binding, bool block, const BlockArray* array, const float* samples,
                   int64_t n) {
  InUse in_use(binding);
  if (binding.interrupted) {
    throw std::runtime_error(
        "the stream was interrupted (KeyboardInterrupt) in an earlier call, whose frames were never "
        "returned: its later frames would not continue the signal; open a new stream");
  }
  CqtStream& stream = binding.stream;
  if (stream.flushed) {
    throw py::value_error(block ? "process() after flush(): the stream has ended; make a new one"
                                : "flush() twice: the stream has already ended");
  }
  if (array) {
    if (array->ndim() != 1) {
      // The words of the Python layer's check, which blocks needing no conversion skip.
      std::string shape;
      for (py::ssize_t d = 0; d < array->ndim(); ++d) shape += std::to_string(array->shape(d)) + ", ";
      if (array->ndim() > 1) shape.resize(shape.size() - 2);
      throw std::invalid_argument("block must be one-dimensional (n_samples,), got shape (" + shape + ")");
    }
    samples = array->data();
    n = array->shape(0);
  }
  if (block) {
    // A short block is asked of memory now, so that its misses (a callback's fresh buffer, or
    // a view of a long signal) overlap the planning and the output's allocation below instead
    // of stalling the copy into the stream.
    if (n <= small_block_samples) {
      constexpr int64_t line_floats = 64 / sizeof(float);
      for (int64_t i = 0; i < n; i += line_floats) __builtin_prefetch(samples + i);
      if (n > 0) __builtin_prefetch(samples + n - 1);
    }
  }
  const int64_t k = block ? cqt_stream_block_frames(stream, n) : cqt_stream_flush_frames(stream);
  const CqtParams& p = stream.pipeline.params;
  const py::ssize_t cols = static_cast<py::ssize_t>(k);
  FrameSink sink;
  sink.first_frame = stream.n_emitted;
  Moduli moduli{nullptr, k, stream.n_emitted};
  py::array out;
  float* chroma = nullptr;
  bool planar = false;  // moduli taken from sink.re and sink.im once the frames are in
  if (binding.kind == StreamKind::complex) {
    py::array frames = new_frames<std::complex<float>>(p.n_bins, cols);
    sink.re = static_cast<float*>(frames.mutable_data());
    sink.im = sink.re + 1;
    sink.stride = 2 * k;
    sink.step = 2;
    out = std::move(frames);
  } else {
    if (binding.kind == StreamKind::magnitude) {
      py::array frames = new_frames<float>(p.n_bins, cols);
      moduli.out = static_cast<float*>(frames.mutable_data());
      out = std::move(frames);
    } else {
      py::array folded = new_frames<float>(binding.n_chroma, cols);
      chroma = static_cast<float*>(folded.mutable_data());
      out = std::move(folded);
      binding.moduli.rows = p.n_bins;
      binding.moduli.cols = static_cast<int32_t>(k);
      binding.moduli.data.resize(static_cast<std::size_t>(p.n_bins) * static_cast<std::size_t>(k));
      moduli.out = binding.moduli.data.data();
    }
    // A short call's coefficients go to planes of their own, and its moduli are then taken in
    // one pass over them: the frames of its bins then come a handful at a time, one modulus
    // call per bin cost more than the moduli. Longer calls take them as the frames come, without
    // holding the coefficients.
    const std::size_t n_values = static_cast<std::size_t>(p.n_bins) * static_cast<std::size_t>(k);
    if (n_values <= static_cast<std::size_t>(small_block_values)) {
      if (binding.short_re.size() < n_values) {
        binding.short_re.resize(n_values);
        binding.short_im.resize(n_values);
      }
      sink.re = binding.short_re.data();
      sink.im = binding.short_im.data();
      sink.stride = k;
      planar = true;
    } else {
      sink.write = write_moduli;
      sink.context = &moduli;
    }
  }
  const auto work = [&] {
    if (block) {
      process_cqt_stream_into(stream, samples, n, sink);
    } else {
      flush_cqt_stream_into(stream, sink);
    }
    if (planar) {
      complex_magnitude(sink.re, sink.im, moduli.out, static_cast<int64_t>(p.n_bins) * k);
    }
    if (chroma) {
      const FloatMatrix folded = fold_chroma(binding.moduli, p.bins_per_octave, binding.n_chroma, p.fmin);
      if (!folded.data.empty()) std::memcpy(chroma, folded.data.data(), folded.data.size() * sizeof(float));
    }
  };
  // A short block (an audio callback's) is a few microseconds of work, less than releasing the
  // lock and setting up a cancellable call costs: it runs with the lock held. Its work is
  // bounded by its frames and what the octaves may finish ahead (a batch of 16 frames each, or
  // a group).
  const int64_t ahead = std::max<int64_t>(16, stream.pipeline.frame_group);
  if (block && n <= small_block_samples && (k + ahead) * p.n_bins <= small_block_values) {
    work();
  } else {
    try {
      const OneThread one_thread;
      bindings::run_engine(work);
    } catch (py::error_already_set&) {
      binding.interrupted = true;
      throw;
    }
  }
  // A Ctrl-C that came while a short call ran is seen by the interpreter only once the call
  // returns, and would then drop the frames the stream has counted as returned: it is raised
  // here instead, and the stream refuses to go on as for an interrupt inside the work.
  if (PyErr_CheckSignals() != 0) {
    binding.interrupted = true;
    throw py::error_already_set();
  }
  return out;
}

StreamHolder open_stream(double sr, int32_t hop, double fmin, int32_t n_bins, int32_t bins_per_octave,
                         double filter_scale, double sparsity, int32_t window, double window_param,
                         double norm, bool scale, double gamma, int32_t pad_mode, const std::string& kind,
                         int32_t n_chroma, bool erb_gamma, std::optional<std::vector<double>> freqs,
                         int64_t frame_group,
                         py::object convert) {
  StreamHolder binding(new StreamBinding());
  if (!convert.is_none()) binding->convert = std::move(convert);
  if (kind == "complex") {
    binding->kind = StreamKind::complex;
  } else if (kind == "magnitude") {
    binding->kind = StreamKind::magnitude;
  } else if (kind == "chroma") {
    binding->kind = StreamKind::chroma;
    if (n_chroma < 1 || n_chroma > bins_per_octave) {
      throw std::invalid_argument("n_chroma must be between 1 and bins_per_octave (" +
                                  std::to_string(bins_per_octave) + "), got " + std::to_string(n_chroma));
    }
  } else {
    throw std::invalid_argument("kind must be 'complex', 'magnitude' or 'chroma', got '" + kind + "'");
  }
  if (pad_mode < 0 || pad_mode > static_cast<int32_t>(PadMode::wrap)) {
    throw std::invalid_argument("pad_mode out of range");
  }
  if (window < 0 || window > static_cast<int32_t>(WindowKind::tukey)) {
    throw std::invalid_argument("window out of range");
  }
  binding->n_chroma = n_chroma;
  CqtParams p;
  p.sr = sr;
  p.hop = hop;
  // The chroma fold needs the frequency the bank really starts at.
  p.fmin = fmin > 0.0 ? fmin : default_fmin;
  p.n_bins = n_bins;
  p.bins_per_octave = bins_per_octave;
  p.filter_scale = filter_scale;
  p.sparsity = sparsity;
  p.window = WindowSpec{static_cast<WindowKind>(window), window_param};
  p.norm = norm;
  p.scale = scale;
  p.gamma = gamma;
  p.erb_gamma = erb_gamma;
  // Explicit centre frequencies (a variable-Q transform's intervals) replace the tempered ones.
  if (freqs) p.freqs = std::move(*freqs);
  p.pad_mode = static_cast<PadMode>(pad_mode);
  // A first request may build its kernels.
  bindings::run_engine([&] { binding->stream = open_cqt_stream(p, frame_group); });
  return binding;
}

// float32 C-contiguous arrays are taken as they are, without pybind11's conversion (a NumPy
// call per block); anything else goes through the stream's converter first (the Python layer's,
// whose process() this method then is), then pybind11's conversion.
py::array process(StreamBinding& binding, const py::handle& block) {
  if (BlockArray::check_(block)) {
    const auto same = py::reinterpret_borrow<BlockArray>(block);
    return run_call(binding, true, &same, nullptr, 0);
  }
  if (binding.convert) {
    const py::object own = binding.convert(block);
    if (BlockArray::check_(own)) {
      const auto same = py::reinterpret_borrow<BlockArray>(own);
      return run_call(binding, true, &same, nullptr, 0);
    }
  }
  const BlockArray converted = BlockArray::ensure(block);
  if (!converted) throw py::type_error("block must be an array of real samples convertible to float32");
  return run_call(binding, true, &converted, nullptr, 0);
}

py::array flush(StreamBinding& binding) { return run_call(binding, false, nullptr, nullptr, 0); }

// A live stream's process() is called hundreds of times a second with a block of a few hundred
// samples, and pybind11's dispatch (argument loading, the instance's type look-up, the call
// record) cost about as much as the engine's work on such a block. The class's process is
// therefore this plain CPython method, which takes the usual call at once: one positional
// block that is a NumPy array of exactly float32's descriptor, one-dimensional and
// C-contiguous, on a stream whose C++ value is in place. Every other call (other arrays, other
// objects, keywords, a wrong count of arguments) goes to the pybind11 method as before, with its
// conversions, checks and messages.
PyObject* general_process = nullptr;  // the pybind11 method, kept for the life of the process

StreamBinding* bound_stream(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  if (!inst->simple_layout || !inst->simple_holder_constructed) return nullptr;
  return static_cast<StreamBinding*>(inst->simple_value_holder[0]);
}

// The samples of a block that the fast entry takes, or null.
const float* plain_block(PyObject* block, int64_t& n) {
  if (Py_TYPE(block) != numpy_types.api->PyArray_Type_) return nullptr;
  const auto* array = py::detail::array_proxy(block);
  if (array->descr != numpy_types.float32 || array->nd != 1 ||
      (array->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) == 0) {
    return nullptr;
  }
  n = array->dimensions[0];
  return reinterpret_cast<const float*>(array->data);
}

PyObject* call_general(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t n_all = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  std::vector<PyObject*> stack(static_cast<std::size_t>(n_all) + 1);
  stack[0] = self;
  for (Py_ssize_t i = 0; i < n_all; ++i) stack[static_cast<std::size_t>(i) + 1] = args[i];
  return PyObject_Vectorcall(general_process, stack.data(), static_cast<std::size_t>(nargs) + 1, kwnames);
}

extern "C" PyObject* process_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  StreamBinding* binding = nargs == 1 && !kwnames ? bound_stream(self) : nullptr;
  int64_t n = 0;
  const float* samples = binding ? plain_block(args[0], n) : nullptr;
  try {
    if (!samples) return call_general(self, args, nargs, kwnames);
    return run_call(*binding, true, nullptr, samples, n).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
#ifdef __GLIBCXX__
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

// Its docstring is the pybind11 method's, signature line included.
PyMethodDef process_method{"process", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(process_entry)),
                           METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace

void add_streams(py::module_& m) {
  numpy_types.api = &py::detail::npy_api::get();
  numpy_types.float32 = py::dtype::of<float>().release().ptr();
  numpy_types.complex64 = py::dtype::of<std::complex<float>>().release().ptr();
  py::class_<StreamBinding, StreamHolder>(m, "CqtStreamEngine",
                            "The engine's block-wise transform; velmorand.CqtStream and "
                            "velmorand.ChromaStream are its documented faces.",
                            py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                              heap_type->ht_type.tp_new = new_stream_object;
                            }))
      .def(py::init(&open_stream), py::arg("sr"), py::arg("hop"), py::arg("fmin"), py::arg("n_bins"),
           py::arg("bins_per_octave"), py::arg("filter_scale"), py::arg("sparsity"), py::arg("window"),
           py::arg("window_param"), py::arg("norm"), py::arg("scale"), py::arg("gamma"),
           py::arg("pad_mode"), py::arg("kind"), py::arg("n_chroma"),
           py::arg("erb_gamma") = false, py::arg("freqs") = py::none(),
           py::arg("frame_group") = 1, py::arg("convert") = py::none(), py::pos_only())
      .def("process", &process, py::arg("block"), py::pos_only())
      .def("flush", &flush, py::pos_only())
      .def_property_readonly("latency", [](const StreamBinding& b) { return cqt_stream_latency(b.stream); })
      .def_property_readonly("flushed", [](const StreamBinding& b) { return b.stream.flushed; })
      .def_property_readonly("samples_seen", [](const StreamBinding& b) { return b.stream.pipeline.n_input; })
      .def_property_readonly("frames_returned", [](const StreamBinding& b) { return b.stream.n_emitted; });
  py::object cls = m.attr("CqtStreamEngine");
  general_process = py::object(cls.attr("process")).release().ptr();
  // Kept for the life of the process, as the method is.
  process_method.ml_doc = (new std::string(py::str(py::handle(general_process).attr("__doc__"))))->c_str();
  PyObject* entry = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &process_method);
  if (!entry) throw py::error_already_set();
  cls.attr("process") = py::reinterpret_steal<py::object>(entry);
}

}  // namespace velmorand::core_bindings
