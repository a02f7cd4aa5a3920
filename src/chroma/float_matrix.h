// FloatMatrix: a row-major float matrix, the result of the magnitude and the chroma fold.
#pragma once

#include <cstdint>
#include <vector>

namespace velmorand {

struct FloatMatrix {
  std::vector<float> data;  // element (i, j) at i * cols + j
  int32_t rows = 0;
  int32_t cols = 0;
};

}  // namespace velmorand
