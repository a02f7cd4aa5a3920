// Nanoseconds per transform of velmorand's FFTs next to FFTW3f's, and the ratio (velmorand /
// FFTW; below 1 means velmorand is faster):
//   real batch      fft_real_batch, eight frames per call, per frame; FFTW: the faster of one
//                   8-transform r2c plan and eight executes of a single r2c plan.
//   wide batch      fft_real_batch_wide_into_work (as the frame transform calls it), sixteen
//                   frames per call, per frame, and its ratio to the real batch's time (AVX-512
//                   path only; elsewhere it runs as two eight-frame batches and is not timed).
//   one frame       fft_real_frame, one frame per call into an eight-lane spectrum (as the frame
//                   transform calls it for short batches), and its ratio to a whole eight-frame
//                   batch call: what one frame costs alone against in a batch.
//   complex single  fft_complex_forward, split in place; FFTW: split-array guru plan, in place,
//                   and interleaved c2c, in place.
// FFTW plans with FFTW_MEASURE. Without FFTW at build time only velmorand's column is printed.
//
// Usage: fft_bench [--quick] [--portable | --simd portable|avx2|avx512]
//   --quick     two sizes, short timings (smoke run)
//   --portable  force the baseline SIMD path
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "common/aligned_buffer.h"
#include "common/cpu_dispatch.h"
#include "fft/fft_ops.h"

#if defined(VELMORAND_HAVE_FFTW)
#include <fftw3.h>
#endif

namespace {

using velmorand::AlignedBuffer;
namespace fft = velmorand::fft;

struct Timing {
  double seconds_per_round;  // how long one measurement runs
  int n_measurements;        // the best of these is reported
};

// Best time per call of `run`, in ns. `run(count)` performs count calls and returns the
// seconds it spent inside them (so resets of the input can stay outside the timed part).
double best_ns(const Timing& timing, const std::function<double(int64_t)>& run) {
  int64_t count = 1;
  while (run(count) < timing.seconds_per_round / 4) count *= 2;  // also warms caches up
  double best = 1e300;
  for (int r = 0; r < timing.n_measurements; ++r) {
    const double s = run(count);
    best = std::min(best, s / static_cast<double>(count));
  }
  return best * 1e9;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<float> random_signal(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// In-place transforms make the data grow by up to n per call; restarting from a saved copy
// every `n_calls_per_reset` calls keeps it far from overflow (where timings would measure
// infinities).
int64_t calls_per_reset(int32_t log2n) { return std::max(2, 100 / std::max(1, log2n)); }

double time_real_batch(const Timing& timing, int32_t log2n, bool wide = false) {
  const std::size_t n = std::size_t{1} << log2n;
  const int batch = wide ? fft::frame_batch_wide : fft::frame_batch;
  const fft::FftSetup& setup = fft::get_fft_setup(log2n);
  const std::vector<float> signal = random_signal(n * static_cast<std::size_t>(batch), 1);
  const float* frames[fft::frame_batch_wide];
  for (int b = 0; b < batch; ++b) frames[b] = signal.data() + b * n;
  AlignedBuffer spec_re((n / 2 + 1) * batch), spec_im((n / 2 + 1) * batch);
  AlignedBuffer work(wide ? fft::fft_real_batch_wide_work_size(setup) : fft::fft_real_batch_work_size(setup));
  const double ns = best_ns(timing, [&](int64_t count) {
    const double t0 = now_seconds();
    for (int64_t i = 0; i < count; ++i) {
      if (wide) {
        fft::fft_real_batch_wide_into_work(setup, frames, work.data());
      } else {
        fft::fft_real_batch(setup, frames, spec_re.data(), spec_im.data(), work.data());
      }
    }
    return now_seconds() - t0;
  });
  return ns / batch;
}

double time_real_frame(const Timing& timing, int32_t log2n) {
  const std::size_t n = std::size_t{1} << log2n;
  const fft::FftSetup& setup = fft::get_fft_setup(log2n);
  const std::vector<float> frame = random_signal(n, 4);
  AlignedBuffer spec_re((n / 2 + 1) * fft::frame_batch), spec_im((n / 2 + 1) * fft::frame_batch);
  AlignedBuffer work(fft::fft_real_frame_work_size(setup));
  return best_ns(timing, [&](int64_t count) {
    const double t0 = now_seconds();
    for (int64_t i = 0; i < count; ++i) {
      fft::fft_real_frame(setup, frame.data(), spec_re.data(), spec_im.data(), fft::frame_batch, work.data());
    }
    return now_seconds() - t0;
  });
}

// The wide batch's time per frame, or -1 where it has no kernels of its own.
double time_wide_batch(const Timing& timing, int32_t log2n) {
  return fft::fft_real_batch_wide_native() ? time_real_batch(timing, log2n, true) : -1.0;
}

double time_complex_single(const Timing& timing, int32_t log2n) {
  const std::size_t n = std::size_t{1} << log2n;
  const fft::FftSetup& setup = fft::get_fft_setup(log2n);
  const std::vector<float> re0 = random_signal(n, 2), im0 = random_signal(n, 3);
  AlignedBuffer re(n), im(n);
  const int64_t per_reset = calls_per_reset(log2n);
  return best_ns(timing, [&](int64_t count) {
    double spent = 0;
    for (int64_t done = 0; done < count;) {
      std::memcpy(re.data(), re0.data(), n * sizeof(float));
      std::memcpy(im.data(), im0.data(), n * sizeof(float));
      const int64_t todo = std::min(per_reset, count - done);
      const double t0 = now_seconds();
      for (int64_t i = 0; i < todo; ++i) fft::fft_complex_forward(setup, fft::SplitComplex{re.data(), im.data()});
      spent += now_seconds() - t0;
      done += todo;
    }
    return spent;
  });
}

#if defined(VELMORAND_HAVE_FFTW)
double time_fftw_real(const Timing& timing, int32_t log2n) {
  const int n = 1 << log2n, n_spec = n / 2 + 1, howmany = fft::frame_batch;
  float* in = fftwf_alloc_real(static_cast<std::size_t>(n) * howmany);
  // The single plan's new-array execute needs every output as aligned as the planned one.
  const int out_stride = (n_spec + 7) / 8 * 8;
  fftwf_complex* out = fftwf_alloc_complex(static_cast<std::size_t>(out_stride) * howmany);
  fftwf_plan many = fftwf_plan_many_dft_r2c(1, &n, howmany, in, nullptr, 1, n, out, nullptr, 1,
                                            out_stride, FFTW_MEASURE);
  fftwf_plan single = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
  const std::vector<float> signal = random_signal(static_cast<std::size_t>(n) * howmany, 1);
  std::memcpy(in, signal.data(), signal.size() * sizeof(float));
  const double ns_many = best_ns(timing, [&](int64_t count) {
    const double t0 = now_seconds();
    for (int64_t i = 0; i < count; ++i) fftwf_execute(many);
    return now_seconds() - t0;
  }) / howmany;
  const double ns_single = best_ns(timing, [&](int64_t count) {
    const double t0 = now_seconds();
    for (int64_t i = 0; i < count; ++i) {
      for (int b = 0; b < howmany; ++b) {
        fftwf_execute_dft_r2c(single, in + static_cast<std::size_t>(b) * n,
                              out + static_cast<std::size_t>(b) * out_stride);
      }
    }
    return now_seconds() - t0;
  }) / howmany;
  fftwf_destroy_plan(many);
  fftwf_destroy_plan(single);
  fftwf_free(in);
  fftwf_free(out);
  return std::min(ns_many, ns_single);
}

// Complex in place, split arrays (guru interface) or interleaved.
double time_fftw_complex(const Timing& timing, int32_t log2n, bool split) {
  const int n = 1 << log2n;
  const std::vector<float> re0 = random_signal(n, 2), im0 = random_signal(n, 3);
  float* re = fftwf_alloc_real(n);
  float* im = fftwf_alloc_real(n);
  fftwf_complex* z = fftwf_alloc_complex(n);
  fftwf_plan plan;
  if (split) {
    fftw_iodim dim{n, 1, 1};
    plan = fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, re, im, re, im, FFTW_MEASURE);
  } else {
    plan = fftwf_plan_dft_1d(n, z, z, FFTW_FORWARD, FFTW_MEASURE);
  }
  const int64_t per_reset = calls_per_reset(log2n);
  const double ns = best_ns(timing, [&](int64_t count) {
    double spent = 0;
    for (int64_t done = 0; done < count;) {
      for (int j = 0; j < n; ++j) {
        re[j] = re0[j];
        im[j] = im0[j];
        z[j][0] = re0[j];
        z[j][1] = im0[j];
      }
      const int64_t todo = std::min(per_reset, count - done);
      const double t0 = now_seconds();
      for (int64_t i = 0; i < todo; ++i) fftwf_execute(plan);
      spent += now_seconds() - t0;
      done += todo;
    }
    return spent;
  });
  fftwf_destroy_plan(plan);
  fftwf_free(re);
  fftwf_free(im);
  fftwf_free(z);
  return ns;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--portable") == 0) {
      velmorand::detail::force_portable_simd(true);
    } else if (std::strcmp(argv[i], "--simd") == 0 && i + 1 < argc) {
      const char* name = argv[++i];
      bool known = false;
      for (velmorand::SimdPath path :
           {velmorand::SimdPath::portable, velmorand::SimdPath::avx2, velmorand::SimdPath::avx512}) {
        if (std::strcmp(name, velmorand::simd_path_name(path)) == 0 && velmorand::simd_path_available(path)) {
          velmorand::detail::force_simd_path(path);
          known = true;
        }
      }
      if (!known) {
        std::fprintf(stderr, "%s: SIMD path %s is unknown or not available here\n", argv[0], name);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--portable | --simd portable|avx2|avx512]\n", argv[0]);
      return 2;
    }
  }
  const Timing timing = quick ? Timing{0.002, 2} : Timing{0.05, 7};
  const std::vector<int32_t> sizes =
      quick ? std::vector<int32_t>{8, 10} : std::vector<int32_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

  std::printf("velmorand fft_bench: SIMD path %s, ns per transform", velmorand::simd_path_name(velmorand::active_simd_path()));
#if defined(VELMORAND_HAVE_FFTW)
  std::printf(", FFTW %s, ratio = velmorand / FFTW\n\n", fftwf_version);
  std::printf("%7s | %-32s | %-16s | %-16s | %-50s\n", "", "real batch (per frame)", "wide (per frame)",
              "one frame", "complex single (split, in place)");
  std::printf("%7s | %9s %9s %10s | %9s %6s | %9s %6s | %9s %10s %6s %11s %6s\n", "n", "velmorand", "fftw", "ratio",
              "velmorand", "/ 8", "velmorand", "/ call", "velmorand", "fftw split", "ratio", "fftw interl", "ratio");
  for (int32_t k : sizes) {
    const double vr = time_real_batch(timing, k), fr = time_fftw_real(timing, k);
    const double vw = time_wide_batch(timing, k);
    const double vf = time_real_frame(timing, k);
    const double vc = time_complex_single(timing, k);
    const double fs = time_fftw_complex(timing, k, true), fi = time_fftw_complex(timing, k, false);
    char wide[32] = "        -      -";
    if (vw >= 0) std::snprintf(wide, sizeof wide, "%9.1f %6.2f", vw, vw / vr);
    std::printf("%7d | %9.1f %9.1f %10.2f | %s | %9.1f %6.2f | %9.1f %10.1f %6.2f %11.1f %6.2f\n", 1 << k, vr, fr,
                vr / fr, wide, vf, vf / (vr * fft::frame_batch), vc, fs, vc / fs, fi, vc / fi);
  }
#else
  std::printf("; FFTW is absent from this build, so no comparison\n\n");
  std::printf("%7s | %22s | %22s | %22s | %22s\n", "n", "real batch (per frame)", "wide batch (per frame)",
              "one frame (/ batch call)", "complex single");
  for (int32_t k : sizes) {
    const double vr = time_real_batch(timing, k), vw = time_wide_batch(timing, k), vf = time_real_frame(timing, k);
    char wide[32] = "-";
    if (vw >= 0) std::snprintf(wide, sizeof wide, "%.1f", vw);
    char frame[32];
    std::snprintf(frame, sizeof frame, "%.1f (%.2f)", vf, vf / (vr * fft::frame_batch));
    std::printf("%7d | %22.1f | %22s | %22s | %22.1f\n", 1 << k, vr, wide, frame, time_complex_single(timing, k));
  }
#endif
  return 0;
}
