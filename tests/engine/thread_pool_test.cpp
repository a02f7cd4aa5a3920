// The persistent pool under load from many submitters, nested fan-outs, cancellation of whole
// transforms, and fork() while other threads are inside the engine.
#include "engine/thread_pool.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "engine/cancellation.h"
#include "engine/cqt.h"
#include "engine/kernel_cache.h"
#include "engine/parallel_ranges.h"

// The sanitizers' own runtimes do not survive a fork taken while other threads work:
// ThreadSanitizer refuses to start threads in the child, and AddressSanitizer's allocator
// (GCC 12) may be locked there by a thread the child does not have.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VELMORAND_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VELMORAND_TEST_UNDER_SANITIZER 1
#endif
#endif

namespace velmorand {
namespace {

std::vector<float> noise(int32_t n, uint32_t seed) {
  std::vector<float> y(static_cast<std::size_t>(n));
  uint32_t state = seed;
  for (float& v : y) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) * (1.0f / 16777216.0f) - 0.5f;
  }
  return y;
}

CqtParams request(int32_t hop, double fmin, int32_t n_bins) {
  CqtParams p;
  p.sr = 22050;
  p.hop = hop;
  p.fmin = fmin;
  p.n_bins = n_bins;
  p.bins_per_octave = 12;
  return p;
}

// Sixteen threads submitting fan-outs of different shapes at once: every item of every fan-out
// runs exactly once, inside a pool task (on a worker or its own submitter), and nothing deadlocks.
TEST(ThreadPool, ManySubmittersEachGetEveryItemOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < 16; ++s) {
    submitters.emplace_back([s, &failures] {
      for (int round = 0; round < 200; ++round) {
        const int64_t n_items = 50 + (s * 37 + round * 11) % 400;
        const int32_t n_threads = 2 + (s + round) % 23;
        const RangePlan plan{n_threads, (n_items + n_threads - 1) / n_threads};
        std::vector<std::atomic<int>> visits(static_cast<std::size_t>(n_items));
        run_ranges_on_threads(n_items, plan, [&](int64_t first, int64_t last) {
          if (!on_pool_worker()) ++failures;
          for (int64_t i = first; i < last; ++i) ++visits[static_cast<std::size_t>(i)];
        });
        for (const auto& v : visits) {
          if (v != 1) ++failures;
        }
      }
    });
  }
  for (std::thread& t : submitters) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(pool_thread_count(), max_pool_threads);
}

// A fan-out inside a task runs on that worker, range by range, instead of queueing behind it.
TEST(ThreadPool, NestedFanOutRunsInlineOnTheWorker) {
  std::atomic<int64_t> sum{0};
  run_ranges_on_threads(8, RangePlan{8, 1}, [&](int64_t first, int64_t) {
    const std::thread::id worker = std::this_thread::get_id();
    run_ranges_on_threads(100, RangePlan{4, 25}, [&](int64_t a, int64_t b) {
      EXPECT_EQ(std::this_thread::get_id(), worker);
      for (int64_t i = a; i < b; ++i) sum += first * 1000 + i;
    });
  });
  // Each of the 8 outer ranges adds 1000 * first * 100 + (0 + ... + 99).
  EXPECT_EQ(sum, 1000 * 100 * 28 + 8 * 4950);
}

// The pool is stopped and restarted: the same fan-out still runs, on new threads (three, as
// the submitter takes the fourth range's share).
TEST(ThreadPool, StopsAndStartsAgain) {
  run_ranges_on_threads(4, RangePlan{4, 1}, [](int64_t, int64_t) {});
  EXPECT_GE(pool_thread_count(), 3);
  stop_thread_pool();
  EXPECT_EQ(pool_thread_count(), 0);
  std::atomic<int> n{0};
  run_ranges_on_threads(4, RangePlan{4, 1}, [&](int64_t, int64_t) { ++n; });
  EXPECT_EQ(n, 4);
  EXPECT_GE(pool_thread_count(), 3);
}

// Fan-outs of every width up to the pool's limit, each after the workers have parked: every task
// waits until all of its batch run at once, which happens only if each parked worker the batch
// needs was woken (the wake-up goes down a tree of workers, so a lost branch would leave tasks
// waiting). The wait is bounded, so a lost wake-up fails instead of hanging.
TEST(ThreadPool, FanOutsAfterParkingWakeEveryWorkerTheyNeed) {
  for (const int32_t n_tasks : {2, 3, 5, 6, 9, 15, 21, 24}) {
    for (int round = 0; round < 3; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past the workers' spin
      std::atomic<int32_t> arrived{0};
      std::atomic<int32_t> met{0};
      std::vector<std::exception_ptr> errors(static_cast<std::size_t>(n_tasks));
      const std::function<void(int32_t)> task = [&](int32_t) {
        arrived.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (arrived.load() < n_tasks && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (arrived.load() == n_tasks) met.fetch_add(1);
      };
      run_pool_tasks(n_tasks, n_tasks - 1, task, errors.data());
      EXPECT_EQ(met.load(), n_tasks) << n_tasks << " tasks, round " << round;
      for (const std::exception_ptr& error : errors) EXPECT_FALSE(error);
    }
  }
  EXPECT_LE(pool_thread_count(), max_pool_threads);
}

// Workers woken ahead of a fan-out (wake_pool_workers) that comes at once, while they still
// spin, or only after they have parked again, and woken fewer or more than the fan-out needs:
// every fan-out still meets all its tasks at once, so no worker is left parked or lost. A wake
// of a stopped pool starts no thread.
TEST(ThreadPool, WakesAheadOfAFanOutLoseNoWorker) {
  stop_thread_pool();
  wake_pool_workers(8);
  EXPECT_EQ(pool_thread_count(), 0);
  struct Case {
    int32_t n_tasks;
    int32_t n_woken;
    int pause_us;  // between the wake and the fan-out
  };
  const Case cases[] = {{9, 8, 0}, {9, 3, 0}, {5, 20, 0}, {15, 14, 300}, {15, 14, 3000}, {24, 1, 50}, {6, 5, 5000}};
  for (const Case& c : cases) {
    run_pool_tasks(c.n_tasks, c.n_tasks - 1, [](int32_t) {}, std::vector<std::exception_ptr>(c.n_tasks).data());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // parked
    wake_pool_workers(c.n_woken);
    std::this_thread::sleep_for(std::chrono::microseconds(c.pause_us));
    std::atomic<int32_t> arrived{0};
    std::atomic<int32_t> met{0};
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(c.n_tasks));
    const std::function<void(int32_t)> task = [&](int32_t) {
      arrived.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (arrived.load() < c.n_tasks && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      if (arrived.load() == c.n_tasks) met.fetch_add(1);
    };
    run_pool_tasks(c.n_tasks, c.n_tasks - 1, task, errors.data());
    EXPECT_EQ(met.load(), c.n_tasks) << c.n_tasks << " tasks, " << c.n_woken << " woken, " << c.pause_us << " us";
    for (const std::exception_ptr& error : errors) EXPECT_FALSE(error);
  }
  // Stopping while woken workers spin ends them all.
  wake_pool_workers(max_pool_threads);
  stop_thread_pool();
  EXPECT_EQ(pool_thread_count(), 0);
}

// Within a call the thread count is the control's, on the caller and on the workers alike,
// whatever the environment says meanwhile.
TEST(CallControl, ThreadCountIsReadOnceForTheCall) {
  setenv("VELMORAND_THREADS", "7", 1);
  CallControl control;
  control.n_threads = 3;
  {
    const CallScope scope(control);
    EXPECT_EQ(requested_thread_count(), 3);
    std::atomic<int> wrong{0};
    run_ranges_on_threads(6, RangePlan{6, 1}, [&](int64_t, int64_t) {
      if (requested_thread_count() != 3 || current_call() != &control) ++wrong;
    });
    EXPECT_EQ(wrong, 0);
  }
  EXPECT_EQ(requested_thread_count(), 7);
  EXPECT_EQ(current_call(), nullptr);
  unsetenv("VELMORAND_THREADS");
}

struct CancelAfter {
  int polls_left;
  CallControl* control = nullptr;
  std::atomic<int> n_polls{0};
};

// Cancels at the given poll; asks to be polled again at the very next checkpoint, so that the
// count of polls, not the machine's speed, decides where the call stops.
bool cancel_after(void* argument) {
  auto& c = *static_cast<CancelAfter*>(argument);
  ++c.n_polls;
  c.control->next_poll = {};
  return --c.polls_left < 0;
}

// A cancelled call ends in Cancelled, with every worker done, and leaves the caches holding
// only complete kernels: the next call gives the undisturbed result. Covered on the calling
// thread alone, with workers, and while kernels are being built (a fresh fmin each time).
TEST(CallControl, CancelledTransformsStopAndLeaveTheCachesConsistent) {
  struct Case {
    int32_t threads;
    int32_t hop;
    int32_t polls_before_cancel;
  };
  const std::vector<float> y = noise(22050 * 20, 3);
  double fmin = 41.0;
  for (const Case& c : {Case{1, 64, 0}, Case{8, 64, 0}, Case{8, 16, 3}, Case{1, 16, 40}, Case{8, 16, 40}}) {
    fmin += 0.25;  // kernels nobody has built yet
    const CqtParams params = request(c.hop, fmin, 72);
    const int64_t n_before = kernel_cache_size();
    CallControl control;
    CancelAfter state{c.polls_before_cancel, &control};
    control.n_threads = c.threads;
    control.poll = cancel_after;
    control.poll_argument = &state;
    bool cancelled = false;
    {
      const CallScope scope(control);
      try {
        (void)compute_cqt(y.data(), static_cast<int64_t>(y.size()), params);
      } catch (const Cancelled&) {
        cancelled = true;
      }
    }
    EXPECT_TRUE(cancelled) << c.threads << " threads, hop " << c.hop;
    EXPECT_EQ(state.n_polls, c.polls_before_cancel + 1);
    EXPECT_LE(kernel_cache_size() - n_before, 6);  // at most the octaves before the stop
    CallControl plain;
    plain.n_threads = c.threads;
    CqtResult again;
    {
      const CallScope scope(plain);
      again = compute_cqt(y.data(), static_cast<int64_t>(y.size()), params);
    }
    // A fresh process computes the same request from nothing.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      setenv("VELMORAND_THREADS", "1", 1);  // the reference needs no thread of its own
      const CqtResult r = compute_cqt(y.data(), static_cast<int64_t>(y.size()), params);
      const bool same = r.real == again.real && r.imag == again.imag;
      _exit(same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the retried call differs";
  }
}

// Children forked while eight threads are inside transforms (fan-outs on the pool, kernel
// builds holding the cache's build lock) compute a transform of their own and exit.
TEST(Fork, ChildrenWorkWhileOtherThreadsAreInsideTheEngine) {
#if defined(VELMORAND_TEST_UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer's runtime cannot fork while other threads work";
#endif
  const std::vector<float> y = noise(22050 * 10, 5);
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 8; ++t) {
    busy.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // New kernels now and then, so builds are in progress at some of the forks.
        const CqtParams p = request(t % 2 == 0 ? 16 : 256, 30.0 + 0.01 * (t * 1000 + i % 50), 60);
        (void)compute_cqt(y.data(), static_cast<int64_t>(y.size()), p);
      }
    });
  }
  const CqtParams own = request(32, 35.5, 72);
  for (int k = 0; k < 12; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * k));
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      alarm(60);  // a hang ends the child with SIGALRM instead of the test run
      setenv("VELMORAND_THREADS", "4", 1);
      const CqtResult r = compute_cqt(y.data(), static_cast<int64_t>(y.size()), own);
      _exit(r.n_frames == 10 * 22050 / 32 + 1 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child " << k << ": " << (WIFSIGNALED(status) ? "killed by a signal" : "bad exit");
  }
  stop = true;
  for (std::thread& t : busy) t.join();
}

}  // namespace
}  // namespace velmorand
