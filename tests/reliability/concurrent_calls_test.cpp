// Many threads running transforms at once, as Python threads do with the interpreter lock
// released: kernels built concurrently on first use, shared kernels, private kernels, and
// octaves long enough to start worker threads of their own. Every result must equal the same
// call made alone. Run under ThreadSanitizer by scripts/sanitize tsan.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "engine/kernel_cache.h"
#include "fft/fft_setup.h"
#include "reliability/reliability_support.h"

namespace velmorand::reliability {
namespace {

// fmin values used nowhere else in this binary, so the first concurrent calls find the
// kernel cache cold and race to build the same keys.
std::vector<Call> mixed_calls() {
  return {
      {"shared_a", Output::complex, request(22050, 512, 37.0, 84, 12), 22050},
      {"shared_a_magnitude", Output::magnitude, request(22050, 512, 37.0, 84, 12), 22050},
      {"shared_a_chroma", Output::chroma, request(22050, 512, 37.0, 84, 12), 22050, 12},
      // 44100 Hz with hop 512 decimates once to the kernels of 22050 Hz with hop 256.
      {"shared_b_decimated", Output::complex, request(44100, 512, 38.0, 72, 12), 44100},
      {"shared_b_direct", Output::complex, request(22050, 256, 38.0, 72, 12), 22050},
      {"private_odd_hop", Output::complex, request(22050, 441, 39.0, 48, 12), 20000},
      {"private_36", Output::chroma, request(22050, 256, 39.5, 108, 36), 11025, 12},
      // Octaves of 2049 and 1025 frames: worker threads inside a concurrent call.
      {"workers", Output::complex, request(22050, 32, 40.0, 36, 12), 65536},
      {"workers_magnitude", Output::magnitude, request(22050, 16, 40.5, 24, 12), 32768},
  };
}

TEST(ConcurrentCalls, SixteenThreadsGiveTheResultsOfCallsMadeAlone) {
  const std::vector<Call> calls = mixed_calls();
  std::vector<std::vector<float>> signals;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    signals.push_back(test_signal(calls[i].n_samples, static_cast<uint32_t>(i + 7)));
  }
  ScopedThreads threads("3");  // set before any thread reads the environment

  constexpr int n_threads = 16;
  constexpr int n_calls_per_thread = 12;
  // results[t][j]: thread t's j-th call, which is call (t + j) % calls.size().
  std::vector<std::vector<uint64_t>> results(n_threads, std::vector<uint64_t>(n_calls_per_thread));
  std::atomic<int> ready{0};
  std::vector<std::future<void>> done;
  for (int t = 0; t < n_threads; ++t) {
    done.push_back(std::async(std::launch::async, [&, t] {
      // Start together, so the first calls meet on the cold kernel cache.
      ready.fetch_add(1);
      while (ready.load() < n_threads) std::this_thread::yield();
      for (int j = 0; j < n_calls_per_thread; ++j) {
        const std::size_t c = static_cast<std::size_t>(t + j) % calls.size();
        results[t][j] = run_call(calls[c], signals[c]);
      }
    }));
  }
  for (auto& f : done) {
    // A deadlock cannot be unwound from: report it and leave at once.
    if (f.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
      std::fprintf(stderr, "concurrent calls still running after 5 minutes: deadlock\n");
      std::fflush(stderr);
      std::_Exit(3);
    }
    f.get();
  }

  const int64_t n_kernels = kernel_cache_size();
  const int64_t n_setups = fft::fft_setup_count();
  std::vector<uint64_t> alone;
  for (std::size_t c = 0; c < calls.size(); ++c) alone.push_back(run_call(calls[c], signals[c]));
  // The calls made alone found every kernel and setup already built.
  EXPECT_EQ(kernel_cache_size(), n_kernels);
  EXPECT_EQ(fft::fft_setup_count(), n_setups);

  for (int t = 0; t < n_threads; ++t) {
    for (int j = 0; j < n_calls_per_thread; ++j) {
      const std::size_t c = static_cast<std::size_t>(t + j) % calls.size();
      EXPECT_EQ(results[t][j], alone[c]) << calls[c].name << " on thread " << t << ", call " << j;
    }
  }
}

}  // namespace
}  // namespace velmorand::reliability
