// The forward FFTs of the engine, single precision, power-of-two sizes n = 2^k, 0 <= k <= 30.
// Complex vectors are held split: one array of real parts and one of imaginary parts.
//
// Sharing: every operation only reads its FftSetup, so any number of threads may run them at
// once with one shared setup, each on arrays of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fft/fft_setup.h"

namespace velmorand::fft {

struct SplitComplex {
  float* re;
  float* im;
};

// Reads the n = 2 * n_half real samples of x as n_half (even, odd) pairs:
// re[j] = x[2j], im[j] = x[2j + 1]. x is not changed and may not overlap the split arrays.
void pack_real_to_split(const float* x, SplitComplex split, int32_t n_half);

// Forward real FFT, in place, of the n = 2^setup.log2n samples packed by pack_real_to_split
// (split arrays of n/2 elements; n >= 2). With X[m] = sum_j x[j] e^(-2 pi i jm / n):
//   re[0] = 2 X[0], im[0] = 2 X[n/2], and re[m] + i im[m] = 2 X[m] for 1 <= m < n/2.
// Throws std::invalid_argument for n = 1; for n > 2048 it allocates n floats of scratch for
// the call and throws std::bad_alloc if it cannot. The values equal 2 x the batch's to within
// rounding, not bit for bit: the single transform factors the FFT differently.
void fft_real_forward(const FftSetup& setup, SplitComplex split);

// Forward complex FFT of n = 2^setup.log2n points, in place, unscaled:
// X[m] = sum_j x[j] e^(-2 pi i jm / n) for m = 0 .. n - 1.
// For n > 1024 it allocates 2 n floats of scratch for the call (std::bad_alloc if it cannot).
void fft_complex_forward(const FftSetup& setup, SplitComplex split);

// The real FFT of a batch of frames, the form the frame transform uses.
inline constexpr int frame_batch = 8;

// The bins begin .. end - 1 of a half spectrum that a caller reads (a sparse kernel's columns):
// the batches below give those bins exactly the bits of the whole spectrum, and bins 0 and n/2
// always; any other bin holds an unspecified value. Pruning spares the work of the bins nobody
// reads, never changes a kept one. The default keeps every bin.
struct BinRange {
  int32_t begin = 0;
  int32_t end = INT32_MAX;
};

// Size, in floats, of the work area fft_real_batch needs for this setup: about 16 n, two
// copies of the eight frames in the kernels' own layout.
std::size_t fft_real_batch_work_size(const FftSetup& setup);

// Half spectra of frame_batch real frames of n = 2^setup.log2n samples each (n >= 1).
// frames[b] points at frame b's n samples (read only; frames may alias each other, and a
// short batch repeats any frame in its unused lanes). Writes the plain DFT, unnormalised,
// lane-interleaved: spec_re[m * frame_batch + b] + i spec_im[m * frame_batch + b] = X_b[m]
// for m = 0 .. n/2 (spec_im is 0 at m = 0 and m = n/2). spec_re and spec_im hold
// (n/2 + 1) * frame_batch floats each; work holds fft_real_batch_work_size(setup) floats.
// All three should be 64-byte aligned; the frames need no alignment, not even a float's
// (a NumPy view at an odd byte offset is read in place). Lane b's values depend
// only on frame b: never on the other frames, the lane position, the thread or the SIMD path
// taken. Allocates nothing and does not throw.
void fft_real_batch(const FftSetup& setup, const float* const frames[frame_batch], float* spec_re,
                    float* spec_im, float* work, BinRange bins = {});

// The batch's transform of one frame: fft_real_batch's values for that frame, bit for bit, on
// every path, at a fifth to a quarter of a batch's cost from n = 128 to 8192 (the vectors run
// over the frame's butterflies instead of over frames), for the frame transform's short
// batches (a stream fed short blocks transforms one frame per call in its slowest octave). X[m] goes to spec_re[m * stride] + i spec_im[m *
// stride] for the bins of `bins` and bins 0 and n/2; any other bin m <= n/2 is either left as
// it was or written with the batch's value. work holds fft_real_frame_work_size(setup) floats
// (2 n). The frame needs no alignment; allocates nothing and does not throw.
std::size_t fft_real_frame_work_size(const FftSetup& setup);
void fft_real_frame(const FftSetup& setup, const float* frame, float* spec_re, float* spec_im, int64_t stride,
                    float* work, BinRange bins = {});

// The wide batch: sixteen frames per call, for the AVX-512 path, whose kernels hold one
// 512-bit register per lane element. Lane b gets exactly the bits fft_real_batch gives the same
// frame in any lane, on every path.
inline constexpr int frame_batch_wide = 16;

// True when fft_real_batch_wide runs its own sixteen-lane kernels: when the active SIMD path is
// AVX-512. Elsewhere it still works, as two eight-frame batches, but then a caller gains
// nothing from batches of sixteen. Thread-safe.
bool fft_real_batch_wide_native();

// Frame lengths up to which callers take batches of sixteen on the AVX-512 path. Per frame,
// fft_bench measured the wide batch (spectrum left in its work) at 0.6-0.85 of the eight-frame
// one from n = 16 to 256 and 0.77-0.93 from 512 to 4096; at 8192 between 0.86 and 1.09 from
// run to run, and 1.26-1.37 at 16384, where its work (2 MiB) outgrows L2. From 8192 up the
// eight-frame batch is kept: no sure gain, and its work is half the size.
inline constexpr int64_t max_wide_batch_n = 4096;

// Size, in floats, of the work area fft_real_batch_wide and fft_real_batch_wide_into_work need
// for this setup: about 40 n (the kernels touch 32 n of it).
std::size_t fft_real_batch_wide_work_size(const FftSetup& setup);

// fft_real_batch on frame_batch_wide frames: frames[b] for b = 0 .. 15, the spectrum
// interleaved over sixteen lanes, spec_re[m * frame_batch_wide + b] + i spec_im[...] = X_b[m]
// for m = 0 .. n/2, each array (n/2 + 1) * frame_batch_wide floats; work holds
// fft_real_batch_wide_work_size(setup) floats. Alignment, aliasing and sharing as for
// fft_real_batch; allocates nothing and does not throw.
void fft_real_batch_wide(const FftSetup& setup, const float* const frames[frame_batch_wide],
                         float* spec_re, float* spec_im, float* work, BinRange bins = {});

// fft_real_batch_wide with the spectrum written into the work area itself: spec_re = work and
// spec_im = work + (n/2 + 1) * frame_batch_wide, returned; valid until work is used again. The
// kernels are done with that part of the work when they write the spectrum, so a batch touches
// a third less memory; at n = 256 that keeps it in L1 (0.85 of the time per frame).
SplitComplex fft_real_batch_wide_into_work(const FftSetup& setup,
                                           const float* const frames[frame_batch_wide], float* work,
                                           BinRange bins = {});

}  // namespace velmorand::fft
