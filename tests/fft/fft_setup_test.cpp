// The FFT setup cache: one setup per size for the life of the process, made once even when
// many threads ask for a new size together; and the limits of create_fft_setup.
#include "fft/fft_setup.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmorand::fft {
namespace {

// Sizes no other test in this binary asks for, so each test below sees them new. Large sizes
// are cheap to set up (their twiddles are mostly made on the fly).
constexpr int32_t kConcurrentSize = 27;
constexpr int32_t kRepeatSize = 26;
constexpr int32_t kPairSizes[] = {24, 25};

TEST(CeilLog2, SmallestPowerOfTwoNotBelow) {
  struct Case {
    int64_t n;
    int32_t want;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 1}, Case{3, 2}, Case{4, 2}, Case{5, 3}, Case{1023, 10},
                        Case{1024, 10}, Case{1025, 11}, Case{int64_t{1} << 30, 30},
                        Case{(int64_t{1} << 30) + 1, 31}}) {
    EXPECT_EQ(ceil_log2(c.n), c.want) << "n = " << c.n;
  }
}

TEST(FftSetupCache, ManyThreadsAskingForANewSizeShareOneSetup) {
  constexpr int n_threads = 16;
  const int64_t before = fft_setup_count();
  std::latch start(n_threads);
  std::vector<const FftSetup*> got(n_threads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < n_threads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();  // all ask at the same moment
      got[i] = &get_fft_setup(kConcurrentSize);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(fft_setup_count(), before + 1);
  for (int i = 0; i < n_threads; ++i) EXPECT_EQ(got[i], got[0]) << "thread " << i;
  EXPECT_EQ(got[0]->log2n, kConcurrentSize);
  EXPECT_EQ(got[0]->n, int32_t{1} << kConcurrentSize);
}

TEST(FftSetupCache, SecondRequestReturnsTheStoredSetup) {
  const FftSetup& first = get_fft_setup(kRepeatSize);
  const int64_t after_first = fft_setup_count();
  const FftSetup& second = get_fft_setup(kRepeatSize);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(fft_setup_count(), after_first);
}

TEST(FftSetupCache, DifferentSizesGetEntriesOfTheirOwn) {
  const int64_t before = fft_setup_count();
  const FftSetup& a = get_fft_setup(kPairSizes[0]);
  const FftSetup& b = get_fft_setup(kPairSizes[1]);
  EXPECT_NE(&a, &b);
  EXPECT_EQ(a.n, int32_t{1} << kPairSizes[0]);
  EXPECT_EQ(b.n, int32_t{1} << kPairSizes[1]);
  EXPECT_EQ(fft_setup_count(), before + 2);
  EXPECT_EQ(&get_fft_setup(kPairSizes[0]), &a) << "an earlier entry moved";
}

TEST(FftSetupCache, InvalidSizesThrowAndLeaveTheCacheAlone) {
  const int64_t before = fft_setup_count();
  for (int32_t log2n : {-1, 31, INT_MIN, INT_MAX}) {
    EXPECT_THROW(get_fft_setup(log2n), std::invalid_argument) << log2n;
    EXPECT_THROW(create_fft_setup(log2n), std::invalid_argument) << log2n;
  }
  EXPECT_EQ(fft_setup_count(), before);
}

std::size_t table_bytes(const FftSetup& s) {
  std::size_t floats = 0;
  for (const AlignedBuffer* b : {&s.small_twiddle_re, &s.small_twiddle_im, &s.stage_twiddles, &s.cross_full,
                                 &s.cross_half, &s.post_re, &s.post_im}) {
    floats += b->size();
  }
  return floats * sizeof(float) + (s.root_hi.size() + s.root_lo.size()) * sizeof(double);
}

// The largest size must not need tables anywhere near its data (2^30 complex points are 8 GiB).
TEST(CreateFftSetup, TablesOfTheLargestSizeStaySmall) {
  const FftSetup s = create_fft_setup(max_log2n);
  EXPECT_EQ(s.n, int32_t{1} << 30);
  EXPECT_LT(table_bytes(s), std::size_t{4} << 20);
  // Moderate sizes keep their twiddles stored, at a few times the data of one transform.
  const FftSetup m = create_fft_setup(12);
  EXPECT_LT(table_bytes(m), 8 * 4096 * sizeof(float));
}

}  // namespace
}  // namespace velmorand::fft
