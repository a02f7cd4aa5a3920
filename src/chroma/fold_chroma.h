// Folding a constant-Q magnitude into pitch classes, frame-normalised so that the largest class
// of every frame is 1.
#pragma once

#include <cstdint>

#include "chroma/float_matrix.h"

namespace velmorand {

// The rotation, in 0..n_chroma - 1, that puts the pitch class of C in row 0 for a bank whose
// bin 0 is at fmin Hz (> 0). Requires n_chroma >= 1 (unchecked).
int32_t chroma_roll(double fmin, int32_t n_chroma);

// The pitch class, before the roll, of bin b: b's place within its octave, shifted up by half a
// class so that each class is centred on its note, divided into classes of
// bins_per_octave / n_chroma bins. A result >= n_chroma (only when n_chroma does not divide
// bins_per_octave) means the bin belongs to no class. Requires 1 <= n_chroma <=
// bins_per_octave and b >= 0 (unchecked).
int32_t chroma_group(int32_t b, int32_t bins_per_octave, int32_t n_chroma);

// magnitude: rows = bins (row 0 at fmin, whole octaves or not), cols = frames; read only.
// fmin is the effective lowest centre frequency (> 0). Returns n_chroma x frames: every bin
// summed into class (chroma_group + roll) mod n_chroma in rising bin order, then each frame
// scaled by 1 / its largest |class| when that exceeds 1e-20 (else left as is).
// Throws std::invalid_argument naming n_chroma unless 1 <= n_chroma <= bins_per_octave, and
// std::bad_alloc. Safe to call from any number of threads.
FloatMatrix fold_chroma(const FloatMatrix& magnitude, int32_t bins_per_octave, int32_t n_chroma,
                        double fmin);

}  // namespace velmorand
