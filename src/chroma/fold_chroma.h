// Folding a constant-Q magnitude into pitch classes, frame-normalised so that the largest class
// of every frame is 1.
#pragma once

#include <cstdint>

#include "chroma/float_matrix.h"

namespace velmorand {

// The rotation that puts the pitch class of C in row 0 for a bank starting at fmin (> 0).
int32_t chroma_roll(double fmin, int32_t n_chroma);

// magnitude: rows = bins (row 0 at fmin), cols = frames. Requires
// 1 <= n_chroma <= bins_per_octave, else throws std::invalid_argument naming n_chroma.
// fmin is the effective lowest centre frequency (> 0). Returns n_chroma x frames.
FloatMatrix fold_chroma(const FloatMatrix& magnitude, int32_t bins_per_octave, int32_t n_chroma,
                        double fmin);

}  // namespace velmorand
