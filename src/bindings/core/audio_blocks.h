// A block of a sound file read through the libsndfile that the soundfile package loaded, with
// the calls soundfile's SoundFile.read makes, in its order, but made from C++ with the
// interpreter lock released once for all of them: soundfile releases and retakes the lock
// around each of its calls (a position query, the read, an error query, a seek to the new
// position and another query), which on a busy batch meant waiting for the lock five times a
// block. The same calls keep the decoder's state, and so its samples, what soundfile's read
// leaves them (libsndfile's MPEG decoder rounds by how its reads are split).
#pragma once

#include <cstdint>

namespace velmorand::core_bindings {

// libsndfile's entry points, by the signatures its documentation gives (an SNDFILE is opaque
// here, sf_count_t is a 64-bit signed integer, and whence takes stdio's SEEK_SET/SEEK_CUR).
struct SndfileCalls {
  int64_t (*seek)(void* file, int64_t frames, int whence) = nullptr;
  int (*error)(void* file) = nullptr;
  int64_t (*readf_short)(void* file, int16_t* out, int64_t frames) = nullptr;
  int64_t (*readf_int)(void* file, int32_t* out, int64_t frames) = nullptr;
  int64_t (*readf_float)(void* file, float* out, int64_t frames) = nullptr;
  int64_t (*readf_double)(void* file, double* out, int64_t frames) = nullptr;
};

// What read_frames did: the frames read, and the first nonzero sf_error code (0 for none),
// after which no further call was made.
struct SndfileRead {
  int64_t frames = 0;
  int error = 0;
};

// Seeks to `seek_to` first unless it is negative (sf_seek from the start, then sf_error, as
// SoundFile.seek), then reads up to `count` frames into `out` as SoundFile.read(count, out=...)
// does: with `seekable`, the position (sf_seek(0, SEEK_CUR), sf_error) before the read, and a
// seek to that position plus the frames read (sf_seek, sf_error) after it; sf_readf_<type> with
// sf_error between. Sample must be int16_t, int32_t, float or double. Needs no interpreter lock.
template <class Sample>
SndfileRead read_frames(const SndfileCalls& calls, void* file, Sample* out, int64_t count,
                        int64_t seek_to, bool seekable);

}  // namespace velmorand::core_bindings
