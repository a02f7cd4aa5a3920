// The frame transform of one octave: real FFT of every frame, times the octave's sparse
// kernel, one complex coefficient per kernel row and frame, written in split form.
#pragma once

#include <complex>
#include <cstdint>

#include "common/aligned_buffer.h"
#include "engine/cqt.h"
#include "engine/octave_kernel.h"
#include "fft/fft_ops.h"

namespace velmorand {

// The octave's coefficients: row r at frame t is element r * octave_frames + t of each buffer.
struct OctavePlanes {
  AlignedBuffer real;
  AlignedBuffer imag;
};

// Non-owning description of one octave's transform. Nothing it refers to may change while a
// transform_frames call on it runs.
struct FrameTransformJob {
  int32_t n_fft = 1;
  int32_t n_spec = 1;        // n_fft / 2 + 1
  int32_t hop = 1;
  int32_t half_fft = 0;      // frame t starts half_fft samples before sample t * hop
  int32_t signal_length = 0;
  const float* signal = nullptr;
  const OctaveKernel* kernel = nullptr;
  const int32_t* row_offsets = nullptr;
  const std::complex<float>* values = nullptr;
  const int32_t* columns = nullptr;
  OctavePlanes* planes = nullptr;
  int32_t octave_frames = 0;  // frames each row of planes holds
  // Where the frames reach past the signal's ends. signal holds samples first_sample ..
  // first_sample + signal_length - 1 of an octave's signal of total_length samples (-1: not yet
  // known, so only its start can be reached); a frame reaches outside the held samples only
  // across the signal's own ends, and the pad's sources (numpy.pad's meaning of each mode)
  // lie inside them. With the defaults the held samples are the whole signal.
  PadMode pad_mode = PadMode::constant;
  int64_t first_sample = 0;
  int64_t total_length = -1;
  // frame_kernel_bins of the kernel, for a caller that keeps them (the block pipeline, whose
  // octaves transform a frame or two per call); end < begin: worked out on each call.
  fft::BinRange bins{0, -1};
};

// The spectrum bins the job's kernel reads, from its lowest column to its highest: all the
// FFT computes (fft::BinRange).
fft::BinRange frame_kernel_bins(const FrameTransformJob& job);

// Computes frames first .. last - 1 and writes their coefficients for every kernel row; writes
// nothing else that is shared. The FFT is pruned to the kernel's columns (fft::BinRange), with
// the bits of the whole spectrum in every bin the kernel reads. Frames are processed in batches of the FFT's batch width; a short
// batch is padded, so a frame's values never depend on the range it was computed in.
// Samples outside the signal are zeros with PadMode::constant, else the pad_mode's copies of
// signal samples (all zeros for an empty signal). Scratch is allocated once per call.
// Several calls may run at once on one job with disjoint ranges. Throws std::bad_alloc
// before any frame is written, std::logic_error if a pad's source is not held.
void transform_frames(const FrameTransformJob& job, int32_t first, int32_t last);

// The sample of a signal of total samples that pad position i (outside 0 .. total - 1) copies,
// as numpy.pad defines each mode: edge repeats the end sample, reflect mirrors about the end
// samples without repeating them (periodically, for pads longer than the signal), wrap repeats
// the signal; -1 for constant, whose pad is zeros. Needs total >= 1.
int64_t pad_source(int64_t i, int64_t total, PadMode mode);

// Frames per batch that transform_frames takes for frames of n_fft samples on the active SIMD
// path: 16 on AVX-512 up to n_fft = 4096, else 8. Speed only: the values are the same.
int32_t frame_batch_width(int32_t n_fft);

// The scratch of transform_frames, kept by a caller that transforms a few frames at a time
// (the block pipeline) so that each call does not allocate and clear it anew. It grows to the
// largest octave seen; one scratch serves one call at a time.
struct FrameScratch {
  AlignedBuffer spec_re, spec_im, work, edge_frames;
};
void transform_frames(const FrameTransformJob& job, int32_t first, int32_t last, FrameScratch& scratch);

// transform_frames of n_jobs jobs that read the same frames: the same signal, n_fft, hop,
// half_fft and pad (the octaves of several requests that read one stage), each with a kernel
// and planes of its own. Every batch of frames is transformed once, over the union of the
// kernels' bins, and each job's kernel product is applied to that spectrum; job j stores its
// frames first .. ends[j] - 1 (ends[j] at most last), the values transform_frames gives it,
// bit for bit: a pruned FFT gives every bin it keeps the bits of the whole spectrum, and a
// lane's product reads only its own lane. Throws as transform_frames.
void transform_frames_shared(const FrameTransformJob* jobs, const int32_t* ends, int32_t n_jobs,
                             int32_t first, int32_t last, FrameScratch& scratch);

}  // namespace velmorand
