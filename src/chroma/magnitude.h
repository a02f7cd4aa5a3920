// The modulus of the constant-Q transform.
#pragma once

#include <cstdint>

#include "chroma/float_matrix.h"
#include "engine/block_pipeline.h"
#include "engine/cqt.h"

namespace velmorand {

// compute_cqt followed by complex_magnitude of every coefficient, rows = n_bins,
// cols = n_frames, bin-major as the CqtResult. Throws what compute_cqt throws. Safe to call
// from any number of threads.
FloatMatrix compute_cqt_magnitude(const float* samples, int64_t n_samples,
                                  const CqtParams& params);

// compute_cqt_magnitude written into the caller's out: n_bins * cqt_frame_count(params,
// n_samples) floats, bin-major, every one written. The moduli are taken a row of frames at a
// time as the pipeline completes them, so no complex plane of the whole signal is ever held:
// the call's peak is out plus the pipelines' few MiB. Same bits as compute_cqt_magnitude;
// throws as compute_cqt, and out may then be partly written.
void compute_cqt_magnitude_into(const float* samples, int64_t n_samples, const CqtParams& params,
                                float* out);

// Both from the plan plan_cqt_request made (validate.h), on plan.n_samples samples: the
// request is not checked or designed again.
FloatMatrix compute_cqt_magnitude(const float* samples, const CqtPlan& plan);
void compute_cqt_magnitude_into(const float* samples, const CqtPlan& plan, float* out);

// Bin-major rows of moduli, n_frames floats each from out.
struct MagnitudeRows {
  float* out;
  int64_t n_frames;
};

// A sink that writes the moduli of the coefficients it is handed into rows, which must outlive
// it: the same bits in whatever pieces the pipeline hands the frames over.
FrameSink magnitude_sink(const MagnitudeRows& rows);

// Bin-major rows of interleaved complex coefficients (real part first, 2 * n_frames floats a
// row from complex) and of their moduli (n_frames floats a row from magnitude).
struct ComplexAndMagnitudeRows {
  float* complex;
  float* magnitude;
  int64_t n_frames;
};

// A sink that writes the coefficients it is handed into rows.complex and their moduli, as
// magnitude_sink takes them (the same bits), into rows.magnitude; rows must outlive it.
FrameSink complex_and_magnitude_sink(const ComplexAndMagnitudeRows& rows);

// The complex transform and its moduli of n_signals signals in one pass (compute_cqt_batch_into):
// signal s at samples + s * plan.n_samples, its coefficients at complex + 2 * s * n_bins *
// plan.n_frames (interleaved, bin-major), its moduli at magnitude + s * n_bins * plan.n_frames,
// those of compute_cqt_magnitude_batch_into bit for bit. For a gradient's forward pass, which
// needs both. Throws as compute_cqt_batch_into.
void compute_cqt_complex_and_magnitude_batch_into(const float* samples, int64_t n_signals,
                                                  const CqtPlan& plan, float* complex,
                                                  float* magnitude);

// compute_cqt_magnitude_into of n_signals signals at once (compute_cqt_batch_into): signal s
// at samples + s * plan.n_samples, its moduli at out + s * n_bins * plan.n_frames.
void compute_cqt_magnitude_batch_into(const float* samples, int64_t n_signals, const CqtPlan& plan,
                                      float* out);

// out[i] = |re[i] + i im[i]| for i < n, four elements at a time, the same bits whatever the
// SIMD width and the position of the element:
// - where s = re^2 + im^2 in single precision is a normal float (|z| between about 1.1e-19 and
//   1.8e19) or both parts are zero, the correctly rounded sqrt(s): no hypot, so the usual case
//   costs four operations;
// - elsewhere, where that sum would overflow or lose bits below the normal range, the float
//   nearest the modulus computed in double, so a finite coefficient never gives inf (unless its
//   modulus exceeds FLT_MAX) and a tiny one keeps its value instead of flushing to 0;
// - inf where a part is infinite, NaN where a part is NaN and neither is infinite.
// out may be re or im itself (the update is in place element by element) but must not overlap
// them otherwise.
void complex_magnitude(const float* re, const float* im, float* out, int64_t n);

}  // namespace velmorand
