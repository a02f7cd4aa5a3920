// Whole transforms on every SIMD path this machine can run (portable: every processor without
// AVX2 and every non-x86 machine; AVX2; AVX-512) against the portable one: the results must be
// bit-identical, for every kind of request the octave pipeline distinguishes.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/cpu_dispatch.h"
#include "reliability/reliability_support.h"

namespace velmorand::reliability {
namespace {

struct PathCase {
  Call call;
  const char* threads;  // VELMORAND_THREADS for the call
};

const PathCase path_cases[] = {
    {{"road_of_one_request", Output::complex, request(22050, 512, 0, 84, 12), 22050}, "1"},
    {{"early_decimation_once", Output::complex, request(44100, 512, 0, 84, 12), 30000}, "1"},
    {{"four_early_decimations", Output::complex, request(22050, 512, 0, 36, 12), 22050}, "1"},
    {{"odd_hop_no_decimation", Output::complex, request(22050, 441, 0, 60, 12), 20000}, "1"},
    {{"hop_6_then_odd", Output::complex, request(22050, 6, 0, 36, 12), 3001}, "1"},
    {{"partial_lowest_octave", Output::complex, request(22050, 256, 0, 80, 12), 9999}, "1"},
    {{"one_short_octave", Output::complex, request(22050, 128, 0, 5, 12), 1000}, "1"},
    {{"one_bin_octaves", Output::complex, request(16000, 64, 100, 3, 1), 4000}, "1"},
    {{"thirty_six_per_octave", Output::complex, request(22050, 256, 55, 108, 36), 11025}, "1"},
    {{"short_signal_all_edge_frames", Output::complex, request(22050, 64, 0, 84, 12), 100}, "1"},
    {{"empty_signal", Output::complex, request(22050, 512, 0, 84, 12), 0}, "1"},
    // Octaves of 4097, 2049 and 1025 frames: three octaves on worker threads.
    {{"worker_threads", Output::complex, request(22050, 16, 0, 84, 12), 65536}, "5"},
    {{"magnitude", Output::magnitude, request(22050, 512, 0, 84, 12), 22051}, "1"},
    {{"magnitude_worker_threads", Output::magnitude, request(22050, 32, 0, 48, 12), 65536}, "3"},
    {{"chroma", Output::chroma, request(22050, 512, 0, 84, 12), 22050, 12}, "1"},
    {{"chroma_24_of_36", Output::chroma, request(22050, 256, 61.7, 108, 36), 15000, 24}, "1"},
};

class SimdPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(SimdPaths, EveryPathGivesBitIdenticalResults) {
  std::vector<SimdPath> wide;
  for (SimdPath path : {SimdPath::avx2, SimdPath::avx512}) {
    if (simd_path_available(path)) wide.push_back(path);
  }
  if (wide.empty()) GTEST_SKIP() << "this machine has only the portable path";
  const PathCase& c = GetParam();
  const std::vector<float> y = test_signal(c.call.n_samples);
  ScopedThreads threads(c.threads);

  uint64_t portable = 0;
  {
    ForcedSimdPath forced(SimdPath::portable);
    ASSERT_EQ(active_simd_path(), SimdPath::portable);
    portable = run_call(c.call, y);
  }
  for (SimdPath path : wide) {
    ForcedSimdPath forced(path);
    ASSERT_EQ(active_simd_path(), path);
    EXPECT_EQ(run_call(c.call, y), portable) << simd_path_name(path);
  }
  // Back on the automatic path (the best one), and the same again: the switch left nothing behind.
  ASSERT_EQ(active_simd_path(), wide.back());
  EXPECT_EQ(run_call(c.call, y), portable);
}

INSTANTIATE_TEST_SUITE_P(Requests, SimdPaths, ::testing::ValuesIn(path_cases),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.call.name; });

}  // namespace
}  // namespace velmorand::reliability
