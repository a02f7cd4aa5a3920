// The constant-Q engine's entry point: the request and result records of one transform and
// compute_cqt, which turns a mono float signal into its multirate constant-Q transform.
#pragma once

#include <cstdint>
#include <vector>

namespace velmorand {

// Centre frequency of bin 0 wherever the requested fmin is not greater than 0 (C1, in Hz).
inline constexpr double default_fmin = 32.70319566257483;

// The analysis window of every filter. Windows are periodic (the DFT-even form), as SciPy's
// get_window builds them from a name; param is kaiser's beta or tukey's alpha, unused otherwise.
enum class WindowKind : int32_t {
  hann,
  hamming,
  blackman,
  blackmanharris,
  nuttall,
  bartlett,
  boxcar,
  flattop,
  kaiser,
  tukey,
};

struct WindowSpec {
  WindowKind kind = WindowKind::hann;
  double param = 0.0;
};

// How each octave's frames see the signal beyond its ends (frames are centred on multiples of
// the hop, so the first and last reach past them).
enum class PadMode : int32_t { constant, edge, reflect, wrap };

// The request of one transform. The defaults are the bare module's fixed analysis; the fields
// after sparsity are the options of the package's second module.
struct CqtParams {
  double sr = 22050.0;        // sample rate of the input, Hz
  int32_t hop = 512;          // distance between frame centres, samples at sr
  double fmin = 0.0;          // centre of bin 0, Hz; <= 0 or NaN means default_fmin
  int32_t n_bins = 84;        // number of bins
  int32_t bins_per_octave = 12;
  double filter_scale = 1.0;  // factor on every filter length
  double sparsity = 0.01;     // share of a kernel row's spectral magnitude that may be dropped
  double gamma = 0.0;         // bandwidth offset in Hz of the variable-Q transform; 0 is constant-Q
  // Instead of gamma, each bin's offset from the ERB scale, 24.7 * alpha_k / 0.108 Hz (the VQT's
  // default, which makes every bandwidth a constant share of the ERB at the bin's frequency).
  bool erb_gamma = false;
  // Explicit ascending centre frequencies (n_bins of them, each octave bins_per_octave bins
  // above the last), replacing the equal-tempered exp2 spacing when not empty.
  std::vector<double> freqs;
  WindowSpec window;
  double norm = 1.0;          // the filters' norm: 1, 2 or infinity; 0 leaves them unnormalised
  bool scale = true;          // multiply every bin by 1 / sqrt of its filter length
  PadMode pad_mode = PadMode::constant;
  // Refuse, with NonFiniteSignal, a signal holding a NaN or an infinity (the package's check of
  // its input, done by the transform's own threads as they read the signal instead of in a
  // pass of its own before). The output is then incomplete and must be discarded.
  bool require_finite = false;
};

// Split-complex result, bin-major: bin k at frame t is element k * n_frames + t of each plane.
// Bin 0 is the lowest frequency; frame t is centred on input sample t * hop.
struct CqtResult {
  std::vector<float> real;
  std::vector<float> imag;
  int32_t n_bins = 0;
  int32_t n_frames = 0;
};

// Computes the transform of the n_samples floats at samples (read only, may be null when
// n_samples is 0) for params, on the block pipeline (block_pipeline.h): the calling thread
// runs it, or, from 256 frames, contiguous ranges of frames go to worker threads
// (VELMORAND_THREADS, and no more than memory holds), each with a pipeline of its own. Safe to
// call from any number of threads at once. The result does not depend on the thread count,
// the SIMD path or the pipeline's blocks.
// Throws: std::length_error("vector") for a negative n_bins; std::invalid_argument naming the
// parameter for any other request outside the engine's limits, RequestTooLarge (a
// std::bad_alloc) for one whose memory cannot fit (see validate.h); std::bad_alloc;
// std::system_error("thread constructor failed").
CqtResult compute_cqt(const float* samples, int64_t n_samples, const CqtParams& params);

struct FrameSink;  // block_pipeline.h
struct CqtPlan;    // validate.h

// compute_cqt of the request plan_cqt_request made plan from, on plan.n_samples samples:
// nothing is checked or designed again. Throws as compute_cqt but for the request's checks.
CqtResult compute_cqt(const float* samples, const CqtPlan& plan);

// The frame count compute_cqt gives for n_samples. Throws what validate_cqt_request throws.
int64_t cqt_frame_count(const CqtParams& params, int64_t n_samples);

// compute_cqt writing every coefficient straight into the caller's storage (see FrameSink:
// bin-major planes, interleaved complex, or a write function that takes rows of frames),
// first_frame 0, room for cqt_frame_count frames: no result of the engine's own, so the
// call's peak is the caller's output plus the pipelines' few MiB. The values are those of
// compute_cqt, bit for bit. Throws as compute_cqt; the storage may then be partly written.
void compute_cqt_into(const float* samples, int64_t n_samples, const CqtParams& params,
                      const FrameSink& sink);
// The same from the request's plan (room for plan.n_frames frames).
void compute_cqt_into(const float* samples, const CqtPlan& plan, const FrameSink& sink);

// compute_cqt_into for n_signals signals of plan.n_samples samples each, signal s at
// samples + s * plan.n_samples, into sinks[s]: one call, so a batch of short signals spreads
// over the pool as ranges of (signal, frames) instead of paying a call and a thread hand-off
// per signal. Each signal's values are those of compute_cqt_into, bit for bit, whatever the
// batch and the thread count. Throws as compute_cqt_into (the error of the lowest failing
// range); the sinks may then be partly written.
void compute_cqt_batch_into(const float* samples, int64_t n_signals, const CqtPlan& plan,
                            const FrameSink* sinks);

// Before a transform of n_signals signals of n_samples samples at hop on n_threads threads is
// checked and planned: wakes the pool's parked workers that its fan-out will use
// (wake_pool_workers), so that they are awake when its ranges are queued. Does nothing for a
// call that runs on the calling thread (one thread, or one signal too short for ranges). Reads
// the counts as they come (a request that then fails its checks has only woken threads that
// park again); never throws.
void wake_workers_for_cqt(int64_t n_signals, int64_t n_samples, int64_t hop, int32_t n_threads) noexcept;

// compute_cqt_batch_into of n_plans requests on the same n_signals signals (all the plans of
// the same n_samples; the harmonics of a harmonic transform): each signal is halved once into
// the stages every request reads, and the octaves of all requests that read one stage with one
// FFT size, hop and pad (the same frames) transform each frame once, every request's kernel
// product then applied to that spectrum; request p's frames of signal i go to
// sinks[p * n_signals + i]. The values are those of compute_cqt_into for each request and
// signal, bit for bit (a stage is the same signal whichever request reads it, a frame's FFT
// the same whichever kernel reads it). With require_finite in any request, every signal is
// checked. Holds shared_stage_floats(plans, n_plans) floats per signal for the call, and per
// thread one step of frames of one stage's octaves. Throws as compute_cqt_into, and
// std::bad_alloc.
void compute_cqt_shared_into(const float* samples, int64_t n_signals, const CqtPlan* plans,
                             int32_t n_plans, const FrameSink* sinks);
// The floats of every stage but the input that compute_cqt_shared_into holds per signal.
int64_t shared_stage_floats(const CqtPlan* plans, int32_t n_plans);

}  // namespace velmorand
