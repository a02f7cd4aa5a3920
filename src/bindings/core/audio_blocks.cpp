// The per-block work of reading a file and keeping its features, each block in one call that
// releases the interpreter lock over all of its work: with a batch's workers each reading,
// mixing and keeping blocks, every NumPy step and every call into soundfile used to give the
// lock up and wait to take it back, and the waits, not the work, set the pace.
//   read_mono:   the reads (audio_blocks.h) of a block and their mix to mono (audio/downmix.h)
//   to_mono:     the mix alone, for frames read otherwise
//   keep_frames: a stream's frames copied into the features and their non-finite values
//                counted, in one pass (engine/finite_copy.h) where all are finite
#include "bindings/core/audio_blocks.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>

#include "audio/downmix.h"
#include "bindings/core/core.h"
#include "bindings/engine_call.h"
#include "engine/finite_copy.h"

namespace velmorand::core_bindings {

namespace {

// Below this many values a call keeps the lock: releasing it costs more than the work.
constexpr int64_t lock_free_from = 4096;
// keep_frames copies a block's frames (some 20,000 values) in microseconds: with many threads
// keeping blocks, giving the lock up for that costs a wait to take it back that is far longer.
constexpr int64_t keep_lock_free_from = int64_t{1} << 18;

template <class Sample>
int64_t readf(const SndfileCalls& calls, void* file, Sample* out, int64_t count) {
  if constexpr (std::is_same_v<Sample, int16_t>) return calls.readf_short(file, out, count);
  if constexpr (std::is_same_v<Sample, int32_t>) return calls.readf_int(file, out, count);
  if constexpr (std::is_same_v<Sample, float>) return calls.readf_float(file, out, count);
  if constexpr (std::is_same_v<Sample, double>) return calls.readf_double(file, out, count);
}

}  // namespace

template <class Sample>
SndfileRead read_frames(const SndfileCalls& calls, void* file, Sample* out, int64_t count,
                        int64_t seek_to, bool seekable) {
  SndfileRead done;
  if (seek_to >= 0) {
    calls.seek(file, seek_to, SEEK_SET);
    if ((done.error = calls.error(file)) != 0) return done;
  }
  int64_t position = 0;
  if (seekable) {
    position = calls.seek(file, 0, SEEK_CUR);
    if ((done.error = calls.error(file)) != 0) return done;
  }
  done.frames = readf(calls, file, out, count);
  if ((done.error = calls.error(file)) != 0) return done;
  if (seekable) {
    calls.seek(file, position + done.frames, SEEK_SET);
    done.error = calls.error(file);
  }
  return done;
}

template SndfileRead read_frames(const SndfileCalls&, void*, int16_t*, int64_t, int64_t, bool);
template SndfileRead read_frames(const SndfileCalls&, void*, int32_t*, int64_t, int64_t, bool);
template SndfileRead read_frames(const SndfileCalls&, void*, float*, int64_t, int64_t, bool);
template SndfileRead read_frames(const SndfileCalls&, void*, double*, int64_t, int64_t, bool);

namespace {

using CallAddresses = std::tuple<uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t>;

SndfileCalls calls_at(const CallAddresses& at) {
  const auto [seek, error, readf_short, readf_int, readf_float, readf_double] = at;
  if (!seek || !error || !readf_short || !readf_int || !readf_float || !readf_double) {
    throw py::value_error("every libsndfile entry point needs an address");
  }
  SndfileCalls calls;
  calls.seek = reinterpret_cast<decltype(calls.seek)>(seek);
  calls.error = reinterpret_cast<decltype(calls.error)>(error);
  calls.readf_short = reinterpret_cast<decltype(calls.readf_short)>(readf_short);
  calls.readf_int = reinterpret_cast<decltype(calls.readf_int)>(readf_int);
  calls.readf_float = reinterpret_cast<decltype(calls.readf_float)>(readf_float);
  calls.readf_double = reinterpret_cast<decltype(calls.readf_double)>(readf_double);
  return calls;
}

// The raw frames' type, checked against what each function takes.
enum class Raw { int16, int32, float32, float64 };

Raw raw_type(const py::array& frames) {
  const py::dtype type = frames.dtype();
  if (type.is(py::dtype::of<int16_t>())) return Raw::int16;
  if (type.is(py::dtype::of<int32_t>())) return Raw::int32;
  if (type.is(py::dtype::of<float>())) return Raw::float32;
  if (type.is(py::dtype::of<double>())) return Raw::float64;
  throw py::type_error("frames must be int16, int32, float32 or float64, got " +
                       std::string(py::str(type)));
}

void check_frames_array(const py::array& frames, const char* name) {
  if (frames.ndim() != 2) {
    throw py::value_error(std::string(name) + " must be two-dimensional (frames, channels), got " +
                          std::to_string(frames.ndim()) + " dimensions");
  }
  if (!(frames.flags() & py::array::c_style)) {
    throw py::value_error(std::string(name) + " must be C-contiguous");
  }
}

// The output's type for frames of `raw`: an integer block becomes either float, with its
// scale; a float block is already scaled (libsndfile's float read) and is never narrowed.
void check_output(Raw raw, double scale, bool double_output) {
  if (raw == Raw::float32 || raw == Raw::float64) {
    if (raw == Raw::float64 && !double_output) {
      throw py::type_error("float64 frames are not narrowed: double must be True");
    }
    if (scale != 1.0) throw py::value_error("float frames take no scale: scale must be 1.0");
  }
}

// Mixes n frames of `frames` (raw type, 1 or 2 channels) into `out` (float32 or float64).
void mix(Raw raw, const void* frames, int64_t n, int32_t channels, double scale, void* out,
         bool double_output) {
  // The mix into the output's type, with the scale for integer input (`scaled...`).
  const auto into_output = [&](const auto* typed, auto... scaled) {
    if (double_output) {
      audio::to_mono(typed, n, channels, scaled..., static_cast<double*>(out));
    } else {
      audio::to_mono(typed, n, channels, scaled..., static_cast<float*>(out));
    }
  };
  switch (raw) {
    case Raw::int16:
      into_output(static_cast<const int16_t*>(frames), scale);
      return;
    case Raw::int32:
      into_output(static_cast<const int32_t*>(frames), scale);
      return;
    case Raw::float32:
      into_output(static_cast<const float*>(frames));
      return;
    case Raw::float64:
      audio::to_mono(static_cast<const double*>(frames), n, channels, static_cast<double*>(out));
      return;
  }
}

py::array empty_mono(int64_t n, bool double_output) {
  if (double_output) return py::array_t<double>(n);
  return py::array_t<float>(n);
}

template <class Work>
void maybe_unlocked(int64_t values, int64_t lock_free, Work&& work) {
  if (values >= lock_free) {
    bindings::run_engine(work);
  } else {
    work();
  }
}

py::array to_mono(const py::array& frames, double scale, bool double_output) {
  check_frames_array(frames, "frames");
  const Raw raw = raw_type(frames);
  check_output(raw, scale, double_output);
  const int64_t n = frames.shape(0);
  const auto channels = static_cast<int32_t>(frames.shape(1));
  if (channels != 1 && channels != 2) {
    throw py::value_error("to_mono mixes 1 or 2 channels, got " + std::to_string(channels));
  }
  py::array out = empty_mono(n, double_output);
  const void* from = frames.data();
  void* to = out.mutable_data();
  maybe_unlocked(n * channels, lock_free_from, [&] { mix(raw, from, n, channels, scale, to, double_output); });
  return out;
}

template <class Sample>
SndfileRead read_typed(const SndfileCalls& calls, void* file, void* buffer, int64_t count,
                       int64_t seek_to, bool seekable) {
  return read_frames(calls, file, static_cast<Sample*>(buffer), count, seek_to, seekable);
}

// Reads count frames as soundfile's reads of at most the buffer's frames each (the first after
// the seek), every piece mixed into `to` as it comes, until a read comes back short or with an
// error: the calls, and so the decoder's samples, of that loop of reads made one by one.
SndfileRead read_pieces(Raw raw, const SndfileCalls& calls, void* handle, void* raw_frames,
                        int64_t piece, int64_t count, int64_t seek_to, bool seekable, int32_t channels,
                        double scale, void* to, bool double_output) {
  SndfileRead total;
  const std::size_t out_size = double_output ? sizeof(double) : sizeof(float);
  while (total.frames < count || count == 0) {
    const int64_t wanted = std::min(piece, count - total.frames);
    const int64_t seek = total.frames == 0 ? seek_to : -1;
    SndfileRead done;
    switch (raw) {
      case Raw::int16: done = read_typed<int16_t>(calls, handle, raw_frames, wanted, seek, seekable); break;
      case Raw::int32: done = read_typed<int32_t>(calls, handle, raw_frames, wanted, seek, seekable); break;
      case Raw::float32: done = read_typed<float>(calls, handle, raw_frames, wanted, seek, seekable); break;
      case Raw::float64: done = read_typed<double>(calls, handle, raw_frames, wanted, seek, seekable); break;
    }
    if (done.error == 0 && to && done.frames > 0) {
      mix(raw, raw_frames, done.frames, channels, scale,
          static_cast<char*>(to) + static_cast<std::size_t>(total.frames) * out_size, double_output);
    }
    total.frames += done.frames;
    total.error = done.error;
    if (done.error != 0 || done.frames < wanted || count == 0) break;
  }
  return total;
}

// The mix's destination: `into` from `at` on when given (checked to hold count samples of the
// output's type), else a new array of count samples.
void* mono_destination(std::optional<py::array>& into, int64_t at, int64_t count, bool double_output) {
  if (!into) {
    into = empty_mono(count, double_output);
    return into->mutable_data();
  }
  py::array& to = *into;
  const py::dtype wanted = double_output ? py::dtype::of<double>() : py::dtype::of<float>();
  if (!to.dtype().is(wanted)) {
    throw py::type_error("into must be " + std::string(py::str(wanted)) + ", got " + std::string(py::str(to.dtype())));
  }
  if (to.ndim() != 1 || !(to.flags() & py::array::c_style) || !to.writeable()) {
    throw py::value_error("into must be one-dimensional, C-contiguous and writeable");
  }
  if (at < 0 || at > to.shape(0) || count > to.shape(0) - at) {
    throw py::value_error("samples " + std::to_string(at) + " .. " + std::to_string(at + count) +
                          " do not fit into's " + std::to_string(to.shape(0)));
  }
  return static_cast<char*>(to.mutable_data()) + at * to.itemsize();
}

std::tuple<int64_t, std::optional<py::array>, int> read_mono(
    const CallAddresses& addresses, uintptr_t file, py::array buffer, int64_t count,
    int64_t seek_to, bool seekable, double scale, bool double_output, std::optional<py::array> into,
    int64_t at) {
  const SndfileCalls calls = calls_at(addresses);
  if (!file) throw py::value_error("file must be an open SNDFILE's address");
  check_frames_array(buffer, "buffer");
  if (!buffer.writeable()) throw py::value_error("buffer must be writeable");
  const Raw raw = raw_type(buffer);
  check_output(raw, scale, double_output);
  const auto channels = static_cast<int32_t>(buffer.shape(1));
  const bool mixed = channels == 1 || channels == 2;
  const int64_t piece = buffer.shape(0);
  // Frames that are not mixed here are the caller's to mix: they must all fit the buffer.
  if (count < 0 || (!mixed && count > piece) || (piece == 0 && count > 0)) {
    throw py::value_error("count must lie in 0 .. " +
                          std::string(mixed ? "any number of frames, read in pieces of the buffer's "
                                            : "the buffer's ") +
                          std::to_string(piece) + " frames, got " + std::to_string(count));
  }
  const bool given = into.has_value();
  // A new result is sized for the whole request; a short read returns a view of its start.
  void* to = mixed || given ? mono_destination(into, at, count, double_output) : nullptr;
  void* handle = reinterpret_cast<void*>(file);
  void* raw_frames = buffer.mutable_data();
  SndfileRead done;
  bindings::run_engine([&] {
    done = read_pieces(raw, calls, handle, raw_frames, piece, count, seek_to, seekable, channels, scale,
                       mixed ? to : nullptr, double_output);
  });
  if (done.error != 0 || !mixed || given) return {done.frames, std::nullopt, done.error};
  if (done.frames < count) {
    // A view of the result's start, which keeps the whole array alive: at most one block.
    into = py::array(into->attr("__getitem__")(py::slice(0, done.frames, 1)));
  }
  return {done.frames, std::move(into), 0};
}

// Non-finite values among n values of `row`: a complex value counts once when either part is
// not finite, as NumPy's isfinite sees it.
int64_t count_nonfinite(const float* row, int64_t n, bool complex_values) {
  int64_t bad = 0;
  if (complex_values) {
    for (int64_t i = 0; i < n; ++i) bad += !(std::isfinite(row[2 * i]) && std::isfinite(row[2 * i + 1]));
  } else {
    for (int64_t i = 0; i < n; ++i) bad += !std::isfinite(row[i]);
  }
  return bad;
}

int64_t keep_frames(py::array out, int64_t filled, const py::array& frames) {
  const py::dtype type = out.dtype();
  const bool complex_values = type.is(py::dtype::of<std::complex<float>>());
  if (!complex_values && !type.is(py::dtype::of<float>())) {
    throw py::type_error("out must be float32 or complex64, got " + std::string(py::str(type)));
  }
  if (!frames.dtype().is(type)) {
    throw py::type_error("frames must be of out's type " + std::string(py::str(type)) + ", got " +
                         std::string(py::str(frames.dtype())));
  }
  if (out.ndim() != 2 || frames.ndim() != 2) throw py::value_error("out and frames must be two-dimensional");
  if (!(out.flags() & py::array::c_style) || !out.writeable()) {
    throw py::value_error("out must be C-contiguous and writeable");
  }
  const int64_t rows = out.shape(0), columns = out.shape(1), k = frames.shape(1);
  if (frames.shape(0) != rows) {
    throw py::value_error("frames must have out's " + std::to_string(rows) + " rows, got " +
                          std::to_string(frames.shape(0)));
  }
  if (filled < 0 || filled > columns || k > columns - filled) {
    throw py::value_error("frames " + std::to_string(filled) + " .. " + std::to_string(filled + k) +
                          " do not fit out's " + std::to_string(columns) + " columns");
  }
  // The stream returns C-contiguous frames; any other layout is copied once here.
  const py::array source = (frames.flags() & py::array::c_style)
                               ? frames
                               : py::array::ensure(frames, py::array::c_style);
  if (!source) throw py::error_already_set();
  const int64_t floats = complex_values ? 2 : 1;
  const auto* from = static_cast<const float*>(source.data());
  auto* to = static_cast<float*>(out.mutable_data());
  int64_t bad = 0;
  maybe_unlocked(rows * k * floats, keep_lock_free_from, [&] {
    for (int64_t r = 0; r < rows; ++r) {
      const float* row = from + r * k * floats;
      if (!copy_if_finite(row, to + (r * columns + filled) * floats, k * floats)) {
        bad += count_nonfinite(row, k, complex_values);
      }
    }
  });
  return bad;
}

}  // namespace

void add_audio_blocks(py::module_& m) {
  m.def("to_mono", &to_mono, py::arg("frames"), py::arg("scale"), py::arg("double"), py::pos_only(),
        "frames (n, 1 or 2 channels, C-contiguous: int16, int32, float32 or float64) as a new "
        "one-dimensional float64 array when double is true, else float32: integers times scale, "
        "the mean of two channels, to the bit as velmorand._audio mixes them; float frames take "
        "scale 1.0 and are never narrowed. Releases the interpreter lock over a large block.");
  m.def("read_mono", &read_mono, py::arg("calls"), py::arg("file"), py::arg("buffer"), py::arg("count"),
        py::arg("seek_to"), py::arg("seekable"), py::arg("scale"), py::arg("double"), py::arg("into"),
        py::arg("at"), py::pos_only(),
        "Reads up to count frames of the open SNDFILE at address file through buffer (frames, "
        "channels; its type picks the sf_readf call) with the calls soundfile's reads of at most "
        "the buffer's frames each make, until one comes back short, seeking to seek_to first "
        "unless it is negative (more than 2 channels: count at most the buffer's frames); calls holds the addresses of sf_seek, "
        "sf_error, sf_readf_short, sf_readf_int, sf_readf_float and sf_readf_double. The frames' "
        "mix, as to_mono gives it, goes into into[at:] when into is given (1 or 2 channels), "
        "else into a new array. Returns (frames read, the new array or None when into was given, "
        "an error came or there are more than 2 channels, the first nonzero sf_error code or 0). "
        "The interpreter lock is released over the read and the mix.");
  m.def("keep_frames", &keep_frames, py::arg("out"), py::arg("filled"), py::arg("frames"), py::pos_only(),
        "Copies frames (rows, k) into out[:, filled:filled + k] (out C-contiguous, both float32 "
        "or both complex64) and returns how many of its values are NaN or infinite (a complex "
        "value once, when either part is), in one pass where all are finite.");
}

}  // namespace velmorand::core_bindings
