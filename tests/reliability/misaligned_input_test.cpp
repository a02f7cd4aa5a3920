// Signals at byte addresses that are no multiple of a float's size: a NumPy view at an odd
// offset (np.frombuffer(b, np.float32, offset=1)) is C-contiguous float32, so the bindings hand
// its buffer to the engine as is. Every kernel that reads the caller's samples must read them
// safely (no misaligned float lvalue: UBSan's alignment check aborts on one under
// scripts/sanitize asan) and give the bits that an aligned copy gives, on every SIMD path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "chroma/magnitude.h"
#include "common/cpu_dispatch.h"
#include "engine/cqt.h"
#include "engine/decimate.h"
#include "reliability/reliability_support.h"
#include "support/decimation_reference.h"

namespace velmorand::reliability {

using test_support::DecimationState;
using test_support::decimate_by_two;

namespace {

// A copy of y starting `offset` bytes past an allocation's (suitably aligned) start.
class MisalignedCopy {
 public:
  MisalignedCopy(const std::vector<float>& y, std::size_t offset)
      : bytes_(y.size() * sizeof(float) + offset + 1), offset_(offset) {
    if (!y.empty()) std::memcpy(bytes_.data() + offset, y.data(), y.size() * sizeof(float));
  }
  // The pointer the bindings would form from the view's buffer.
  const float* samples() const { return reinterpret_cast<const float*>(bytes_.data() + offset_); }

 private:
  std::vector<unsigned char> bytes_;
  std::size_t offset_;
};

std::vector<SimdPath> available_paths() {
  std::vector<SimdPath> paths;
  for (SimdPath path : {SimdPath::portable, SimdPath::avx2, SimdPath::avx512}) {
    if (simd_path_available(path)) paths.push_back(path);
  }
  return paths;
}

class SimdPathsCleared : public ::testing::Test {
 protected:
  void TearDown() override { detail::force_simd_path(std::nullopt); }
};

using MisalignedDecimation = SimdPathsCleared;

// Lengths around the kernels' vector widths (4, 8, 16 outputs, twice as many inputs) and their
// 1024-output blocks, so that the vector loads, the scalar tails and the block edges all read
// the caller's signal.
TEST_F(MisalignedDecimation, GivesTheAlignedBits) {
  for (SimdPath path : available_paths()) {
    detail::force_simd_path(path);
    for (int32_t n : {1, 2, 3, 7, 8, 9, 31, 32, 33, 63, 64, 65, 2047, 2048, 2049, 5001}) {
      const std::vector<float> y = test_signal(n, 3);
      DecimationState aligned;
      aligned.signal = y.data();
      aligned.length = n;
      decimate_by_two(aligned);
      for (std::size_t offset : {1, 2, 3}) {
        const MisalignedCopy copy(y, offset);
        DecimationState state;
        state.signal = copy.samples();
        state.length = n;
        decimate_by_two(state);
        ASSERT_EQ(state.length, aligned.length);
        EXPECT_EQ(std::memcmp(state.signal, aligned.signal, sizeof(float) * static_cast<std::size_t>(state.length)), 0)
            << simd_path_name(path) << ", n " << n << ", offset " << offset;
      }
    }
  }
}

using MisalignedTransform = SimdPathsCleared;

// Whole transforms whose first stage reads the caller's samples in each way the pipeline has:
// the top octave's frames in place, an early decimation, short signals of edge frames only.
TEST_F(MisalignedTransform, GivesTheAlignedBits) {
  struct Case {
    const char* name;
    CqtParams params;
    int32_t n_samples;
  };
  const Case cases[] = {
      {"road_of_one_request", request(22050, 512, 0, 84, 12), 22050},
      {"early_decimation", request(44100, 512, 0, 84, 12), 30001},
      {"odd_hop", request(22050, 441, 0, 60, 12), 20000},
      {"one_bin_octaves", request(16000, 64, 100, 3, 1), 4001},
      {"edge_frames_only", request(22050, 64, 0, 84, 12), 101},
  };
  for (SimdPath path : available_paths()) {
    detail::force_simd_path(path);
    for (const Case& c : cases) {
      const std::vector<float> y = test_signal(c.n_samples, 5);
      const uint64_t aligned = fingerprint(compute_cqt(y.data(), c.n_samples, c.params));
      const uint64_t aligned_magnitude = fingerprint(compute_cqt_magnitude(y.data(), c.n_samples, c.params));
      for (std::size_t offset : {1, 3}) {
        const MisalignedCopy copy(y, offset);
        EXPECT_EQ(fingerprint(compute_cqt(copy.samples(), c.n_samples, c.params)), aligned)
            << simd_path_name(path) << ", " << c.name << ", offset " << offset;
        EXPECT_EQ(fingerprint(compute_cqt_magnitude(copy.samples(), c.n_samples, c.params)), aligned_magnitude)
            << simd_path_name(path) << ", " << c.name << ", offset " << offset;
      }
    }
  }
}

}  // namespace
}  // namespace velmorand::reliability
