#include "engine/frame_dispatch.h"

#include "engine/decimate.h"
#include "engine/parallel_ranges.h"
#include "engine/thread_pool.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include "support/decimation_reference.h"

namespace velmorand {

using test_support::DecimationState;
using test_support::begin_decimation;
using test_support::decimate_by_two;
using test_support::finish_decimation;
using test_support::plan_decimation;
namespace {

// Sets or unsets VELMORAND_THREADS for one scope and restores what was there.
class ThreadsVariable {
 public:
  explicit ThreadsVariable(std::optional<std::string> value) {
    if (const char* old = std::getenv("VELMORAND_THREADS")) saved_ = old;
    set(value);
  }
  ~ThreadsVariable() { set(saved_); }
  ThreadsVariable(const ThreadsVariable&) = delete;
  ThreadsVariable& operator=(const ThreadsVariable&) = delete;

  static void set(const std::optional<std::string>& value) {
    if (value) {
      setenv("VELMORAND_THREADS", value->c_str(), 1);
    } else {
      unsetenv("VELMORAND_THREADS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// A small octave of n_frames frames: n_fft 16, hop 2, a dense random kernel of three rows.
struct SmallOctave {
  OctaveKernel kernel;
  std::vector<float> signal;
  OctavePlanes planes;
  FrameTransformJob job;

  explicit SmallOctave(int32_t n_frames) {
    std::mt19937 rng(static_cast<unsigned>(n_frames));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    kernel.n_fft = 16;
    kernel.n_rows = 3;
    for (int32_t r = 0; r <= kernel.n_rows; ++r) kernel.row_offsets.push_back(r * 9);
    for (int32_t r = 0; r < kernel.n_rows; ++r) {
      for (int32_t c = 0; c <= 8; ++c) {
        kernel.columns.push_back(c);
        kernel.values.push_back({dist(rng), dist(rng)});
      }
    }
    signal.resize(static_cast<std::size_t>(n_frames - 1) * 2);
    for (float& v : signal) v = dist(rng);
    job.n_fft = 16;
    job.n_spec = 9;
    job.hop = 2;
    job.half_fft = 8;
    job.signal_length = static_cast<int32_t>(signal.size());
    job.signal = signal.data();
    job.kernel = &kernel;
    job.row_offsets = kernel.row_offsets.data();
    job.values = kernel.values.data();
    job.columns = kernel.columns.data();
    job.planes = &planes;
    job.octave_frames = job.signal_length / job.hop + 1;
    planes.real.assign_zeros(static_cast<std::size_t>(kernel.n_rows) * job.octave_frames);
    planes.imag.assign_zeros(static_cast<std::size_t>(kernel.n_rows) * job.octave_frames);
  }
  std::vector<float> snapshot() const {
    std::vector<float> v(planes.real.data(), planes.real.data() + planes.real.size());
    v.insert(v.end(), planes.imag.data(), planes.imag.data() + planes.imag.size());
    return v;
  }
};

TEST(PlanDispatch, WorkedValues) {
  struct Case {
    int32_t n_frames, n_requested, n_threads, chunk;
  };
  for (const Case& c : {Case{1024, 2, 2, 512}, Case{1024, 100, 2, 512}, Case{3000, 8, 5, 600},
                        Case{5000, 8, 8, 625}, Case{5000, 100, 9, 556}, Case{12287, 100, 23, 535},
                        Case{12288, 100, 24, 512}, Case{20000, 100, 24, 834},
                        Case{2147483647, INT_MAX, 24, 89478486},
                        // The calling thread: too few frames, or fewer than two threads.
                        Case{1023, 100, 1, 1023}, Case{0, 8, 1, 0}, Case{5000, 1, 1, 5000},
                        Case{5000, 0, 1, 5000}, Case{5000, -3, 1, 5000}, Case{5000, INT_MIN, 1, 5000}}) {
    const DispatchPlan plan = plan_dispatch(c.n_frames, c.n_requested);
    EXPECT_EQ(plan.n_threads, c.n_threads) << c.n_frames << " frames, " << c.n_requested << " requested";
    EXPECT_EQ(plan.chunk, c.chunk) << c.n_frames << " frames, " << c.n_requested << " requested";
    if (plan.n_threads > 1) {
      // Every range but the last is full and the last one is not empty.
      const int64_t last_first = int64_t{plan.n_threads - 1} * plan.chunk;
      EXPECT_LT(last_first, c.n_frames);
      EXPECT_GE(int64_t{plan.n_threads} * plan.chunk, c.n_frames);
    }
  }
}

TEST(ParseThreadCount, ReadsLikeAtoiButSaturates) {
  struct Case {
    const char* text;
    int32_t value;
  };
  for (const Case& c : {Case{"1", 1}, Case{"0", 0}, Case{"-3", -3}, Case{"abc", 0}, Case{"", 0},
                        Case{"4x", 4}, Case{" 12", 12}, Case{"\t\n 7", 7}, Case{"+7", 7},
                        Case{"+-7", 0}, Case{"- 7", 0}, Case{"12 5", 12}, Case{"007", 7},
                        Case{"2147483647", INT_MAX}, Case{"2147483648", INT_MAX},
                        Case{"99999999999999999999999", INT_MAX}, Case{"-2147483648", INT_MIN},
                        Case{"-99999999999999999999999", INT_MIN}}) {
    EXPECT_EQ(parse_thread_count(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(RequestedThreadCount, VariableWinsOverHardware) {
  {
    ThreadsVariable v(std::string("0"));
    EXPECT_EQ(requested_thread_count(), 0);
  }
  {
    ThreadsVariable v(std::string(" 5 threads"));
    EXPECT_EQ(requested_thread_count(), 5);
  }
  ThreadsVariable v(std::nullopt);
  EXPECT_EQ(requested_thread_count(), static_cast<int32_t>(std::thread::hardware_concurrency()));
}

TEST(DispatchFrames, ResultDoesNotDependOnTheThreadCount) {
  for (int32_t n_frames : {1023, 1024, 5000, 12289}) {
    SmallOctave reference(n_frames);
    transform_frames(reference.job, 0, reference.job.octave_frames);
    for (const char* threads : {"1", "2", "3", "8", "24", "100"}) {
      ThreadsVariable v{std::string(threads)};
      SmallOctave o(n_frames);
      dispatch_frames(o.job);
      EXPECT_EQ(o.snapshot(), reference.snapshot()) << n_frames << " frames, " << threads << " threads";
    }
  }
}

// A job whose FFT size lies beyond the FFT's range: every transform_frames call on it throws.
TEST(DispatchFrames, WorkerFailureIsRethrownAfterEveryWorkerIsJoined) {
  for (int32_t n_frames : {100, 5000}) {
    ThreadsVariable v{std::string("8")};
    SmallOctave o(n_frames);
    o.job.n_fft = (1 << 30) + 1;
    EXPECT_THROW(dispatch_frames(o.job), std::invalid_argument) << n_frames << " frames";
    // Still usable afterwards: nothing of the failed call lingers.
    o.job.n_fft = 16;
    dispatch_frames(o.job);
  }
}

void* return_at_once(void*) { return nullptr; }

// Runs call in a child process whose address space leaves no room for a worker's stack, so
// every thread start is refused: a call that completes there ran on the calling thread.
// Returns 0 for completed, 1 for "thread constructor failed", 2 for anything else thrown.
int outcome_without_room_for_threads(const char* threads, const std::function<void()>& call) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    ThreadsVariable::set(std::string(threads));
    // The C library keeps the stacks of ended threads for reuse, and a start that reuses one
    // needs no new memory. Ending a thread whose stack alone exceeds that cache empties it.
    pthread_attr_t attr;
    pthread_t flush;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, std::size_t{64} << 20) != 0 ||
        pthread_create(&flush, &attr, return_at_once, nullptr) != 0 || pthread_join(flush, nullptr) != 0) {
      _exit(3);
    }
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages == 0) _exit(3);
    // Room for the calling thread's scratch, not for a worker's stack of a few hundred KiB.
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64 << 10);
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    try {
      call();
      _exit(0);
    } catch (const std::system_error& e) {
      _exit(std::strncmp(e.what(), "thread constructor failed", 25) == 0 ? 1 : 2);
    } catch (...) {
      _exit(2);
    }
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int dispatch_without_room_for_threads(int32_t n_frames, const char* threads) {
  SmallOctave o(n_frames);
  return outcome_without_room_for_threads(threads, [&o] { dispatch_frames(o.job); });
}

TEST(DispatchFrames, StartsThreadsOnlyForLongOctavesAndEnoughRequestedThreads) {
  struct Case {
    int32_t n_frames;
    const char* threads;
    bool threaded;
  };
  for (const Case& c : {Case{1023, "24", false}, Case{1024, "2", true}, Case{1024, "1", false},
                        Case{5000, "0", false}, Case{5000, "-3", false}, Case{5000, "abc", false},
                        Case{5000, "", false}, Case{5000, "4x", true}, Case{20000, "100", true}}) {
    EXPECT_EQ(dispatch_without_room_for_threads(c.n_frames, c.threads), c.threaded ? 1 : 0)
        << c.n_frames << " frames, VELMORAND_THREADS \"" << c.threads << '"';
  }
}

TEST(PlanRanges, OneRuleForEveryLoop) {
  struct Case {
    int64_t n_items, min_threaded, min_per_thread;
    int32_t n_requested, max_threads;
    int32_t n_threads;
    int64_t chunk;
  };
  for (const Case& c : {// Too few items, or fewer than two threads asked for: the calling thread.
                        Case{99, 100, 10, 8, 24, 1, 99}, Case{100, 100, 10, 1, 24, 1, 100},
                        Case{100, 100, 10, -5, 24, 1, 100},
                        // Capped by items per thread, by the request, by the maximum.
                        Case{100, 100, 40, 8, 24, 2, 50}, Case{1000, 100, 10, 8, 24, 8, 125},
                        Case{1000, 100, 10, 100, 24, 24, 42}, Case{1000, 100, 10, 100, 5, 5, 200},
                        // A cap below two after all: the calling thread.
                        Case{150, 100, 100, 8, 24, 1, 150},
                        // Counts beyond 32 bits.
                        Case{int64_t{1} << 40, 100, 10, 3, 24, 3, 366503875926}}) {
    const RangePlan plan = plan_ranges(c.n_items, c.n_requested, c.min_threaded, c.min_per_thread, c.max_threads);
    EXPECT_EQ(plan.n_threads, c.n_threads) << c.n_items << " items, " << c.n_requested << " requested";
    EXPECT_EQ(plan.chunk, c.chunk) << c.n_items << " items, " << c.n_requested << " requested";
  }
}

TEST(RunRangesOnThreads, EveryItemOnceEachRangeInAPoolTask) {
  struct Case {
    int64_t n_items;
    int32_t n_threads;
    int64_t chunk;
  };
  // The last case leaves its last two ranges empty: they start no thread.
  for (const Case& c : {Case{10, 2, 5}, Case{1000, 7, 143}, Case{13, 5, 4}}) {
    std::vector<std::atomic<int>> visits(static_cast<std::size_t>(c.n_items));
    std::atomic<int> n_calls{0};
    std::atomic<bool> outside_task{false};
    run_ranges_on_threads(c.n_items, RangePlan{c.n_threads, c.chunk}, [&](int64_t first, int64_t last) {
      ++n_calls;
      // On a worker or on the submitter taking its share: either way a nested fan-out runs inline.
      if (!on_pool_worker()) outside_task = true;
      EXPECT_EQ(first % c.chunk, 0) << "range [" << first << ", " << last << ")";
      EXPECT_EQ(last, std::min(first + c.chunk, c.n_items));
      for (int64_t i = first; i < last; ++i) ++visits[static_cast<std::size_t>(i)];
    });
    EXPECT_FALSE(outside_task);
    EXPECT_EQ(n_calls, (c.n_items + c.chunk - 1) / c.chunk) << c.n_items << " items";
    for (int64_t i = 0; i < c.n_items; ++i) {
      EXPECT_EQ(visits[static_cast<std::size_t>(i)], 1) << "item " << i << " of " << c.n_items;
    }
  }
}

// Range 3 fails first in time, range 1 later: range 1's error is the one reported, and only
// once every range has ended, including the slow one after both failures.
TEST(RunRangesOnThreads, LowestFailingRangeWinsOnceAllHaveEnded) {
  std::atomic<int> n_ended{0};
  std::atomic<bool> third_failed{false};
  try {
    run_ranges_on_threads(50, RangePlan{5, 10}, [&](int64_t first, int64_t) {
      const int64_t range = first / 10;
      if (range == 3) {
        third_failed = true;
        ++n_ended;
        throw std::out_of_range("range 3");
      }
      if (range == 1) {
        while (!third_failed) std::this_thread::yield();
        ++n_ended;
        throw std::invalid_argument("range 1");
      }
      if (range == 4) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++n_ended;
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "range 1");
    EXPECT_EQ(n_ended, 5);
  }
}

bool same_range(const SequenceRange& a, const SequenceRange& b) {
  return a.sequence == b.sequence && a.first == b.first && a.last == b.last;
}

// Worked by hand: 10 items in units of 2 for 2 parts take 3 of the 5 units, then 1 of the 2
// left, then the last; 11 items make the first unit 3 long; two sequences share the units of
// both, the first sequence's range stopping at its end, or halving what is left of it when a
// whole range (7 of the 10 units) would leave a stub (3).
TEST(ShrinkingRanges, WorkedValues) {
  struct Case {
    int64_t n_sequences, n_items, min_items, parts;
    std::vector<SequenceRange> expected;
  };
  for (const Case& c : {Case{1, 10, 2, 2, {{0, 0, 6}, {0, 6, 8}, {0, 8, 10}}},
                        Case{1, 11, 2, 2, {{0, 0, 7}, {0, 7, 9}, {0, 9, 11}}},
                        Case{1, 5, 8, 3, {{0, 0, 5}}},
                        Case{3, 5, 5, 1, {{0, 0, 5}, {1, 0, 5}, {2, 0, 5}}},
                        Case{2, 6, 2, 4, {{0, 0, 4}, {0, 4, 6}, {1, 0, 2}, {1, 2, 4}, {1, 4, 6}}},
                        Case{2, 10, 1, 3, {{0, 0, 5}, {0, 5, 10}, {1, 0, 4}, {1, 4, 6}, {1, 6, 8}, {1, 8, 9}, {1, 9, 10}}}}) {
    const std::vector<SequenceRange> got = shrinking_ranges(c.n_sequences, c.n_items, c.min_items, c.parts);
    ASSERT_EQ(got.size(), c.expected.size()) << c.n_sequences << " x " << c.n_items << " items";
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_TRUE(same_range(got[k], c.expected[k]))
          << "range " << k << " of " << c.n_sequences << " x " << c.n_items << ": sequence " << got[k].sequence << " ["
          << got[k].first << ", " << got[k].last << ")";
    }
  }
}

// The layout's contract on the frame counts the engine cuts (3 minutes and 50 s at hop 512
// for 15 threads; a batch of 40 signals of 10 s) and on edges: the ranges tile every sequence in
// order, none is shorter than the minimum, sizes never grow within a sequence, the tail is
// single units (so a late thread waits for one unit at most), and the count stays within its
// bounds (each range a lead-in).
TEST(ShrinkingRanges, TileInOrderShrinkAndEndInSingleUnits) {
  struct Case {
    int64_t n_sequences, n_items, min_items, parts;
  };
  for (const Case& c : {Case{1, 7752, 96, 22}, Case{1, 2153, 96, 22}, Case{1, 2153, 128, 22}, Case{40, 431, 96, 22},
                        Case{3, 7752, 96, 3}, Case{1, 256, 96, 3}, Case{1, 1000, 1, 7}, Case{1, 191, 96, 5},
                        Case{5, 95, 96, 4}, Case{1, 100000, 96, 1}}) {
    const std::vector<SequenceRange> ranges = shrinking_ranges(c.n_sequences, c.n_items, c.min_items, c.parts);
    const std::string where = std::to_string(c.n_sequences) + " x " + std::to_string(c.n_items) + " items, min " +
                              std::to_string(c.min_items) + ", " + std::to_string(c.parts) + " parts";
    const int64_t n_units = std::max<int64_t>(1, c.n_items / c.min_items);
    const int64_t shortest = std::min(c.min_items, c.n_items);
    const int64_t unit_max = c.n_items / n_units + (c.n_items % n_units != 0 ? 1 : 0);
    std::vector<int64_t> per_sequence(static_cast<std::size_t>(c.n_sequences), 0);
    int64_t sequence = 0;
    int64_t next = 0;
    int64_t previous_size = INT64_MAX;
    for (const SequenceRange& r : ranges) {
      if (next == c.n_items) {
        ++sequence;
        next = 0;
        previous_size = INT64_MAX;
      }
      ASSERT_EQ(r.sequence, sequence) << where;
      ASSERT_EQ(r.first, next) << where << ", sequence " << sequence;
      const int64_t size = r.last - r.first;
      EXPECT_GE(size, shortest) << where << ", range at " << r.first;
      EXPECT_LE(size, previous_size) << where << ", range at " << r.first;
      previous_size = size;
      next = r.last;
      ++per_sequence[static_cast<std::size_t>(sequence)];
    }
    EXPECT_EQ(sequence, c.n_sequences - 1) << where;
    EXPECT_EQ(next, c.n_items) << where;
    const int64_t n_tail = std::min<int64_t>(c.n_sequences * n_units, c.parts - 1);
    for (std::size_t k = ranges.size() - static_cast<std::size_t>(n_tail); k < ranges.size(); ++k) {
      EXPECT_LE(ranges[k].last - ranges[k].first, unit_max) << where << ", tail range " << k;
    }
    if (c.n_sequences == 1) {
      EXPECT_GE(per_sequence[0], std::min(n_units, c.parts)) << where;
      EXPECT_LE(per_sequence[0], n_units) << where;
      EXPECT_LE(ranges[0].last, ((n_units + c.parts - 1) / c.parts) * unit_max) << where;
    }
  }
}

// The decimation's workers come from the same helper: refused starts fail the call, leave the
// state describing the previous signal, and short signals start none.
TEST(WorkerThreads, DecimationStartsThreadsOnlyForLongSignalsAndFailsCleanly) {
  struct Case {
    int32_t n_samples;
    const char* threads;
    bool threaded;
  };
  for (const Case& c : {Case{131070, "16", false}, Case{131071, "2", true}, Case{131072, "1", false},
                        Case{1 << 22, "0", false}, Case{1 << 22, "abc", false}, Case{1 << 22, "3", true}}) {
    const std::vector<float> x(static_cast<std::size_t>(c.n_samples), 0.25f);
    DecimationState state;
    state.signal = x.data();
    state.length = static_cast<int32_t>(x.size());
    // Grown here, so that in the child the output needs no memory and only threads do.
    state.outputs[0].resize((x.size() + 1) / 2);
    const int outcome = outcome_without_room_for_threads(c.threads, [&x, &state] {
      try {
        decimate_by_two(state);
      } catch (...) {
        if (state.signal != x.data() || state.length != static_cast<int32_t>(x.size()) || state.next_output != 0) {
          _exit(4);
        }
        throw;
      }
    });
    EXPECT_EQ(outcome, c.threaded ? 1 : 0) << c.n_samples << " samples, VELMORAND_THREADS \"" << c.threads << '"';
  }
}

}  // namespace
}  // namespace velmorand
