// Memory running short while many threads are inside the engine at once: allocations (the
// engine's aligned ones and every operator new of this binary, on callers and pool workers
// alike) and thread starts fail again and again, at several rates, while sixteen callers run
// whole transforms, chroma and streams, with the kernel cache cleared so that kernels are built
// under the same pressure. Every call must end in its bit-identical result, std::bad_alloc or
// the refused thread start; afterwards every call computes its result again. Run under
// AddressSanitizer (scripts/sanitize asan), this also shows that no failure path touches freed
// or foreign memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <latch>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fault_injection.h"
#include "engine/cqt_stream.h"
#include "engine/kernel_cache.h"
#include "engine/thread_pool.h"
#include "reliability/reliability_support.h"

namespace velmorand::reliability {
namespace {

static_assert(fault_injection::enabled, "this binary needs a build with VELMORAND_FAULT_INJECTION=ON");

// A stream fed in three blocks, fingerprinted block by block.
uint64_t run_stream(const CqtParams& params, const std::vector<float>& y) {
  CqtStream stream = open_cqt_stream(params);
  uint64_t h = 0;
  const int64_t n = static_cast<int64_t>(y.size());
  const int64_t block = n / 3 + 1;
  for (int64_t first = 0; first < n; first += block) {
    const int64_t count = std::min(block, n - first);
    h = h * 1099511628211ull ^ fingerprint(process_cqt_stream(stream, y.data() + first, count));
  }
  return h * 1099511628211ull ^ fingerprint(flush_cqt_stream(stream));
}

struct PressureCall {
  Call call;
  bool stream = false;
};

const PressureCall pressure_calls[] = {
    // Octaves of 4097, 2049 and 1025 frames: frames and decimations on pool workers.
    {{"worker_threads", Output::complex, request(22050, 16, 0, 84, 12), 65536}},
    {{"magnitude", Output::magnitude, request(22050, 64, 0, 84, 12), 65536}},
    {{"chroma", Output::chroma, request(22050, 32, 0, 36, 12), 65536, 12}},
    {{"early_decimation", Output::complex, request(22050, 512, 0, 36, 12), 22050}},
    {{"stream", Output::complex, request(22050, 32, 0, 84, 12), 65536}, true},
};
constexpr int n_calls = sizeof(pressure_calls) / sizeof(pressure_calls[0]);

uint64_t run_pressure_call(const PressureCall& c, const std::vector<float>& y) {
  return c.stream ? run_stream(c.call.params, y) : run_call(c.call, y);
}

// What one call ended in, recorded without allocating (memory is short while it is recorded).
enum class Outcome : int { result, wrong_result, bad_alloc, thread_start, other };

Outcome classify(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return Outcome::bad_alloc;
  } catch (const std::system_error& e) {
    return std::strncmp(e.what(), "thread constructor failed", 25) == 0 ? Outcome::thread_start
                                                                         : Outcome::other;
  } catch (...) {
    return Outcome::other;
  }
}

struct Rates {
  int64_t every_allocation;
  int64_t every_thread_start;
};

class MemoryPressure : public ::testing::TestWithParam<Rates> {};

TEST_P(MemoryPressure, SixteenCallersEndInResultsOrExceptionsNeverInACrash) {
  const Rates rates = GetParam();
  test_support::ScopedThreads threads("4");
  const std::vector<float> y = test_signal(65536);
  std::vector<std::vector<float>> signals;
  std::vector<uint64_t> expected;
  for (const PressureCall& c : pressure_calls) {
    signals.emplace_back(y.begin(), y.begin() + c.call.n_samples);
    expected.push_back(run_pressure_call(c, signals.back()));
  }
  constexpr int n_callers = 16;
  constexpr int n_rounds = 3;  // each caller runs every call this many times
  std::vector<Outcome> outcomes(static_cast<std::size_t>(n_callers * n_calls * n_rounds), Outcome::other);

  // Started before the failures are armed: the callers' own threads are not under test.
  stop_thread_pool();
  clear_kernel_cache();
  std::latch armed(1);
  std::vector<std::thread> callers;
  for (int t = 0; t < n_callers; ++t) {
    callers.emplace_back([&, t] {
      armed.wait();
      for (int round = 0; round < n_rounds; ++round) {
        for (int k = 0; k < n_calls; ++k) {
          const int i = (t + k) % n_calls;  // callers start on different calls
          const auto slot = static_cast<std::size_t>((t * n_rounds + round) * n_calls + k);
          try {
            const uint64_t fp = run_pressure_call(pressure_calls[i], signals[static_cast<std::size_t>(i)]);
            outcomes[slot] = fp == expected[static_cast<std::size_t>(i)] ? Outcome::result : Outcome::wrong_result;
          } catch (...) {
            outcomes[slot] = classify(std::current_exception());
          }
        }
      }
    });
  }
  fault_injection::arm_periodic(rates.every_allocation, rates.every_thread_start);
  armed.count_down();
  for (std::thread& caller : callers) caller.join();
  const fault_injection::Tally tally = fault_injection::disarm();

  int n_counts[5] = {};
  for (const Outcome o : outcomes) ++n_counts[static_cast<int>(o)];
  EXPECT_TRUE(tally.fired) << "no failure was injected";
  EXPECT_EQ(n_counts[static_cast<int>(Outcome::wrong_result)], 0);
  EXPECT_EQ(n_counts[static_cast<int>(Outcome::other)], 0);
  EXPECT_GT(n_counts[static_cast<int>(Outcome::bad_alloc)] + n_counts[static_cast<int>(Outcome::thread_start)], 0);
  RecordProperty("results", n_counts[0]);
  RecordProperty("bad_alloc", n_counts[2]);
  RecordProperty("thread_start", n_counts[3]);

  // Memory back: every call computes its result again.
  for (int i = 0; i < n_calls; ++i) {
    EXPECT_EQ(run_pressure_call(pressure_calls[i], signals[static_cast<std::size_t>(i)]),
              expected[static_cast<std::size_t>(i)])
        << pressure_calls[i].call.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, MemoryPressure,
                         ::testing::Values(Rates{7, 0}, Rates{101, 0}, Rates{2003, 2}, Rates{0, 1},
                                           Rates{61, 3}),
                         [](const ::testing::TestParamInfo<Rates>& info) {
                           return "allocation_" + std::to_string(info.param.every_allocation) +
                                  "_thread_start_" + std::to_string(info.param.every_thread_start);
                         });

}  // namespace
}  // namespace velmorand::reliability
