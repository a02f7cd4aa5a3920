// Injected failures: every allocation, and every worker thread start, of a few representative
// transforms is made to fail in turn. Each failure must end the call in std::bad_alloc or in
// std::system_error "thread constructor failed", leave the kernel and FFT setup caches holding
// only complete entries, and leave the process able to compute the bit-identical result on the
// next call. Leaks and uses of freed memory on those paths are caught by running this binary
// under AddressSanitizer with leak checking (scripts/sanitize asan).
#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "common/fault_injection.h"
#include "engine/kernel_cache.h"
#include "engine/thread_pool.h"
#include "fft/fft_setup.h"
#include "reliability/reliability_support.h"

namespace velmorand::reliability {
namespace {

static_assert(fault_injection::enabled, "this binary needs a build with VELMORAND_FAULT_INJECTION=ON");

using IndexedCall = std::function<uint64_t(int64_t iteration)>;

struct Attempt {
  fault_injection::Tally tally;
  std::optional<uint64_t> result;  // set when the call returned
  bool bad_alloc = false;
  bool thread_start_failure = false;  // std::system_error "thread constructor failed..."
  std::string error;                  // description of whatever was thrown
};

// One call with the given allocation and thread start armed to fail (0: none).
Attempt attempt(const std::function<uint64_t()>& call, int64_t fail_allocation, int64_t fail_thread_start) {
  Attempt a;
  std::exception_ptr thrown;
  // The pool keeps its threads between calls: without stopping it first, the armed call would
  // start none and a refused start could never be reached.
  stop_thread_pool();
  fault_injection::arm(fail_allocation, fail_thread_start);
  try {
    a.result = call();
  } catch (...) {
    thrown = std::current_exception();  // classified once disarmed: describing it allocates
  }
  a.tally = fault_injection::disarm();
  if (!thrown) return a;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc& e) {
    a.bad_alloc = true;
    a.error = std::string("std::bad_alloc: ") + e.what();
  } catch (const std::system_error& e) {
    const std::string what = e.what();
    a.thread_start_failure = what.rfind("thread constructor failed", 0) == 0 &&
                             e.code() == std::errc::resource_unavailable_try_again;
    a.error = "std::system_error: " + what;
  } catch (const std::exception& e) {
    a.error = std::string(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    a.error = "an exception of unknown type";
  }
  return a;
}

// The fingerprints of call(first) .. call(last - 1) in a forked child. The child starts with
// this process's caches, and what it builds stays in the child: so the parent learns what an
// undisturbed process computes for requests whose kernels it has not built yet.
std::vector<uint64_t> fingerprints_in_child(const IndexedCall& call, int64_t first, int64_t last) {
  int fds[2];
  if (pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // A process whose pool is running forks as a multi-threaded one, and ThreadSanitizer cannot
  // start threads in such a child: fork with the pool stopped (the child starts its own).
  stop_thread_pool();
  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    close(fds[0]);
    int status = 0;
    try {
      for (int64_t i = first; i < last && status == 0; ++i) {
        const uint64_t fp = call(i);
        if (write(fds[1], &fp, sizeof fp) != static_cast<ssize_t>(sizeof fp)) status = 1;
      }
    } catch (...) {
      status = 2;
    }
    close(fds[1]);
    _exit(status);  // no test-framework or sanitizer teardown in the child
  }
  close(fds[1]);
  std::vector<uint64_t> out;
  uint64_t fp = 0;
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(&fp) + have, sizeof fp - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have == sizeof fp) {
      out.push_back(fp);
      have = 0;
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || static_cast<int64_t>(out.size()) != last - first) {
    throw std::runtime_error("the reference child failed");
  }
  return out;
}

struct CacheSizes {
  int64_t n_kernels;
  int64_t n_setups;
};
CacheSizes cache_sizes() { return {kernel_cache_size(), fft::fft_setup_count()}; }

// How a sweep's call treats the caches: warm calls find every kernel and setup built; cold
// calls (a fresh fmin per iteration) build n_octaves kernels.
struct CacheUse {
  bool warm = true;
  int64_t n_octaves = 0;
};

void expect_caches_after_failure(const CacheSizes& before, const CacheUse& use, const std::string& where) {
  const CacheSizes now = cache_sizes();
  if (use.warm) {
    EXPECT_EQ(now.n_kernels, before.n_kernels) << where;
    EXPECT_EQ(now.n_setups, before.n_setups) << where;
  } else {
    // Octaves finished before the failure keep their (complete) kernels; later octaves none.
    EXPECT_GE(now.n_kernels, before.n_kernels) << where;
    EXPECT_LE(now.n_kernels, before.n_kernels + use.n_octaves) << where;
    EXPECT_EQ(now.n_setups, before.n_setups) << where;
  }
}

void expect_caches_after_retry(const CacheSizes& before, const CacheUse& use, const std::string& where) {
  const CacheSizes now = cache_sizes();
  EXPECT_EQ(now.n_kernels, before.n_kernels + (use.warm ? 0 : use.n_octaves)) << where;
  EXPECT_EQ(now.n_setups, before.n_setups) << where;
}

// Fails allocation 1, 2, 3, ... of call(n) until a call makes fewer allocations than that;
// returns how many allocations were swept. expected(n) is the undisturbed result of call(n).
int64_t sweep_allocations(const std::string& name, const IndexedCall& call,
                          const std::function<uint64_t(int64_t)>& expected, int64_t limit,
                          const CacheUse& use) {
  int64_t n = 1;
  for (;; ++n) {
    if (n >= limit) {
      ADD_FAILURE() << name << ": still failing at allocation " << n;
      return n;
    }
    const std::string where = name + ", allocation " + std::to_string(n);
    const CacheSizes before = cache_sizes();
    const Attempt a = attempt([&] { return call(n); }, n, 0);
    if (!a.tally.fired) {
      // The armed allocation lies beyond the call's last one: the call just works.
      EXPECT_TRUE(a.result.has_value()) << where << ": " << a.error;
      if (a.result) {
        EXPECT_EQ(*a.result, expected(n)) << where;
      }
      break;
    }
    if (a.result) {
      // A failure absorbed by a fallback (a nothrow request) is fine if the result is right.
      EXPECT_EQ(*a.result, expected(n)) << where << ": a failed allocation changed the result";
      continue;
    }
    EXPECT_TRUE(a.bad_alloc) << where << " ended in " << a.error;
    expect_caches_after_failure(before, use, where);
    EXPECT_EQ(call(n), expected(n)) << where << ": the next call differs";
    expect_caches_after_retry(before, use, where);
    if (::testing::Test::HasFailure()) return n;  // one report per fault, not hundreds
  }
  EXPECT_GT(n, 1) << name << ": the call made no allocation at all";
  return n - 1;
}

// Makes thread start 1, 2, ... of call(k) fail in turn until a call starts fewer threads;
// returns how many starts were swept.
int64_t sweep_thread_starts(const std::string& name, const IndexedCall& call,
                            const std::function<uint64_t(int64_t)>& expected, int64_t limit,
                            const CacheUse& use) {
  int64_t k = 1;
  for (;; ++k) {
    if (k >= limit) {
      ADD_FAILURE() << name << ": still failing at thread start " << k;
      return k;
    }
    const std::string where = name + ", thread start " + std::to_string(k);
    const CacheSizes before = cache_sizes();
    const Attempt a = attempt([&] { return call(k); }, 0, k);
    if (!a.tally.fired) {
      EXPECT_TRUE(a.result.has_value()) << where << ": " << a.error;
      if (a.result) {
        EXPECT_EQ(*a.result, expected(k)) << where;
      }
      break;
    }
    EXPECT_FALSE(a.result.has_value()) << where << ": the call returned although a worker never ran";
    EXPECT_TRUE(a.thread_start_failure) << where << " ended in " << a.error;
    expect_caches_after_failure(before, use, where);
    EXPECT_EQ(call(k), expected(k)) << where << ": the next call differs";
    expect_caches_after_retry(before, use, where);
    if (::testing::Test::HasFailure()) return k;
  }
  EXPECT_GT(k, 1) << name << ": the call started no thread";
  return k - 1;
}

// Warm sweeps: the same call every time, its kernels built before the sweep.
struct WarmCase {
  Call call;
  const char* threads;
};

const WarmCase warm_cases[] = {
    {{"complex", Output::complex, request(22050, 512, 0, 84, 12), 22050}, "4"},
    {{"magnitude", Output::magnitude, request(22050, 512, 0, 84, 12), 22050}, "4"},
    {{"chroma", Output::chroma, request(22050, 512, 0, 84, 12), 22050, 12}, "4"},
    {{"early_decimation", Output::complex, request(22050, 512, 0, 36, 12), 22050}, "4"},
    // Octaves of 4097, 2049 and 1025 frames, each split over worker threads.
    {{"worker_threads", Output::complex, request(22050, 16, 0, 84, 12), 65536}, "4"},
    {{"worker_threads_chroma", Output::chroma, request(22050, 32, 0, 36, 12), 65536, 12}, "3"},
};

class WarmFaults : public ::testing::TestWithParam<WarmCase> {};

TEST_P(WarmFaults, EveryAllocationFailureIsCleanAndRecoverable) {
  const WarmCase& c = GetParam();
  const std::vector<float> y = test_signal(c.call.n_samples);
  ScopedThreads threads(c.threads);
  const uint64_t reference = run_call(c.call, y);  // builds the kernels: the sweep runs warm
  const int64_t n_swept = sweep_allocations(
      c.call.name, [&](int64_t) { return run_call(c.call, y); }, [&](int64_t) { return reference; },
      100000, CacheUse{});
  RecordProperty("allocations_swept", static_cast<int>(n_swept));
}

TEST_P(WarmFaults, EveryThreadStartFailureIsCleanAndRecoverable) {
  const WarmCase& c = GetParam();
  const std::vector<float> y = test_signal(c.call.n_samples);
  ScopedThreads threads(c.threads);
  const uint64_t reference = run_call(c.call, y);
  const Attempt counted = attempt([&] { return run_call(c.call, y); }, 0, 0);
  ASSERT_TRUE(counted.result.has_value()) << counted.error;
  ASSERT_EQ(*counted.result, reference);
  if (counted.tally.n_thread_starts == 0) {
    // Calls whose octaves all stay below 1024 frames must not start any thread.
    EXPECT_LT(c.call.n_samples / c.call.params.hop + 1, 1024) << c.call.name;
    return;
  }
  const int64_t n_swept = sweep_thread_starts(
      c.call.name, [&](int64_t) { return run_call(c.call, y); }, [&](int64_t) { return reference; },
      1000, CacheUse{});
  EXPECT_EQ(n_swept, counted.tally.n_thread_starts);
}

// A refused thread start while memory is short as well: the second worker's start fails, and
// so does one allocation anywhere in the call, including those made while the dispatch turns
// the start failure into its own error with workers already running.
TEST(CombinedFaults, AThreadStartAndAnAllocationFailingTogetherStillUnwind) {
  const Call call{"worker_threads", Output::complex, request(22050, 16, 0, 84, 12), 65536};
  const std::vector<float> y = test_signal(call.n_samples);
  ScopedThreads threads("4");
  const uint64_t reference = run_call(call, y);
  const Attempt counted = attempt([&] { return run_call(call, y); }, 0, 0);
  ASSERT_GT(counted.tally.n_thread_starts, 1);
  for (int64_t n = 1; n <= counted.tally.n_allocations; ++n) {
    const std::string where = "allocation " + std::to_string(n) + " and thread start 2";
    const CacheSizes before = cache_sizes();
    const Attempt a = attempt([&] { return run_call(call, y); }, n, 2);
    ASSERT_FALSE(a.result.has_value()) << where;
    EXPECT_TRUE(a.bad_alloc || a.thread_start_failure) << where << " ended in " << a.error;
    expect_caches_after_failure(before, CacheUse{}, where);
    ASSERT_EQ(run_call(call, y), reference) << where << ": the next call differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, WarmFaults, ::testing::ValuesIn(warm_cases),
                         [](const ::testing::TestParamInfo<WarmCase>& info) { return info.param.call.name; });

// Cold sweeps: iteration i uses its own fmin, so each call finds no kernel of its own and builds
// them, with the failure striking inside the build, the cache insertion or the transform.
struct ColdCase {
  const char* name;
  Output output;
  CqtParams params;  // fmin is replaced per iteration
  double fmin_first;
  int32_t n_samples;
  const char* threads;
  int64_t n_octaves;
  bool sweep_allocations;
  bool sweep_thread_starts;
};

const ColdCase cold_cases[] = {
    // 24 bins from about 41 Hz: five early decimations, two octaves, no worker thread.
    {"calling_thread", Output::complex, request(22050, 256, 0, 24, 12), 41.0, 4096, "4", 2, true, false},
    {"calling_thread_chroma", Output::chroma, request(22050, 512, 0, 36, 12), 43.0, 8192, "4", 3, true, false},
    // 36 bins, hop 16: two early decimations, then octaves of 4097, 2049 and 1025 frames.
    {"worker_threads", Output::complex, request(22050, 16, 0, 36, 12), 45.0, 65536, "4", 3, true, true},
};

class ColdFaults : public ::testing::TestWithParam<ColdCase> {};

TEST_P(ColdFaults, FailuresDuringKernelBuildsLeaveOnlyCompleteKernels) {
  const ColdCase& c = GetParam();
  const std::vector<float> y = test_signal(c.n_samples);
  ScopedThreads threads(c.threads);
  auto call = [&](int64_t i) {
    Call one{c.name, c.output, c.params, c.n_samples};
    one.params.fmin = c.fmin_first + 1e-3 * static_cast<double>(i);
    return run_call(one, y);
  };
  // Iteration 0 counts; every later iteration has kernels of its own still to build.
  const Attempt counted = attempt([&] { return call(0); }, 0, 0);
  ASSERT_TRUE(counted.result.has_value()) << counted.error;
  ASSERT_GT(counted.tally.n_allocations, 0);
  const int64_t limit = counted.tally.n_allocations * 3 / 2 + 64;
  const std::vector<uint64_t> expected = fingerprints_in_child(call, 1, limit);
  auto expected_at = [&](int64_t i) { return expected.at(static_cast<std::size_t>(i - 1)); };
  const CacheUse cold{false, c.n_octaves};

  int64_t next = 1;  // iterations are consumed by both sweeps, never reused
  if (c.sweep_allocations) {
    const int64_t n_swept = sweep_allocations(
        c.name, call, expected_at, limit, cold);
    next = n_swept + 2;
  }
  if (c.sweep_thread_starts && !HasFailure()) {
    ASSERT_GT(counted.tally.n_thread_starts, 0);
    ASSERT_LT(next + counted.tally.n_thread_starts + 1, limit);
    const int64_t offset = next - 1;
    const int64_t n_swept = sweep_thread_starts(
        c.name, [&](int64_t k) { return call(offset + k); },
        [&](int64_t k) { return expected_at(offset + k); }, limit - offset, cold);
    EXPECT_EQ(n_swept, counted.tally.n_thread_starts);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, ColdFaults, ::testing::ValuesIn(cold_cases),
                         [](const ::testing::TestParamInfo<ColdCase>& info) { return std::string(info.param.name); });

// The FFT setup cache, cold: a one-octave request whose FFT size (2^16) nothing else in this
// binary uses. Each iteration fails one more allocation, with no retry in between, so the size
// stays uncreated until the failures move past its creation; then every iteration's request
// is computed again and must match an undisturbed process.
TEST(ColdFftSetup, FailuresWhileCreatingASetupLeaveTheCacheConsistent) {
  // Odd hop: no early decimation, so the lowest bin (about 40 000 samples long) needs 2^16.
  const CqtParams base = request(22050, 441, 0, 12, 12);
  const std::vector<float> y = test_signal(4410);
  auto call = [&](int64_t i) {
    Call one{"fft_2_16", Output::complex, base, 4410};
    one.params.fmin = 9.0 + 1e-4 * static_cast<double>(i);
    return run_call(one, y);
  };
  constexpr int64_t limit = 48;
  const CacheSizes start = cache_sizes();
  const std::vector<uint64_t> expected = fingerprints_in_child(call, 1, limit);
  ASSERT_EQ(cache_sizes().n_setups, start.n_setups) << "the child's work reached this process";

  int64_t n = 1;
  for (; n < limit; ++n) {
    const CacheSizes before = cache_sizes();
    const Attempt a = attempt([&] { return call(n); }, n, 0);
    ASSERT_TRUE(a.tally.fired) << "the call made fewer than " << n << " allocations";
    ASSERT_FALSE(a.result.has_value()) << "allocation " << n;
    ASSERT_TRUE(a.bad_alloc) << "allocation " << n << " ended in " << a.error;
    const CacheSizes now = cache_sizes();
    ASSERT_LE(now.n_setups, before.n_setups + 1);
    ASSERT_LE(now.n_kernels, before.n_kernels + 1);
    if (now.n_setups == before.n_setups + 1) break;  // past the setup's creation
  }
  ASSERT_LT(n, limit) << "the 2^16 setup was never created";
  ASSERT_GT(n, 1) << "the setup was created by the first allocations: was it cold?";
  EXPECT_EQ(cache_sizes().n_setups, start.n_setups + 1);
  for (int64_t i = 1; i <= n; ++i) {
    EXPECT_EQ(call(i), expected.at(static_cast<std::size_t>(i - 1))) << "iteration " << i;
  }
  EXPECT_EQ(cache_sizes().n_setups, start.n_setups + 1);
}

}  // namespace
}  // namespace velmorand::reliability
