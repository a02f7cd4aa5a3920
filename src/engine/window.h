// The analysis windows of the filters: periodic (DFT-even) windows of any length, as SciPy's
// get_window(name, n, fftbins=True) builds them, and each window's equivalent noise bandwidth,
// which sets how far above its centre frequency a filter reaches (the bank's cutoff).
// Pure functions of their arguments, double precision; safe from any thread.
#pragma once

#include <cstdint>

#include "engine/cqt.h"

namespace velmorand {

// Largest kaiser beta accepted: I0(beta) stays finite in double precision up to about 713.
inline constexpr double max_kaiser_beta = 700.0;

// Value at index i (0 <= i < n) of the periodic window of n points: the symmetric window of
// n + 1 points without its last one. hann is evaluated as 0.5 - 0.5 cos((i 2 pi) (1 / n)), the
// kernel's historical formula, bit for bit. Needs n >= 1 and a window that validate_window
// accepts; n = 1 gives 1 for every window, as SciPy does. (The octave kernel evaluates hann
// itself, and there a one-tap filter stays all zero, as it always was.)
double window_value(const WindowSpec& window, int32_t i, int32_t n);

// Equivalent noise bandwidth in DFT bins, n sum(w^2) / (sum w)^2 over the periodic window of
// n = 1000 points, except hann, which keeps the constant the bank has always used
// (1.50018310546875, an ENBW estimate slightly above the exact 1.5). Deterministic: one
// window always gives the same bits.
double window_bandwidth(const WindowSpec& window);

// Throws std::invalid_argument naming window when the kind is not one of WindowKind's, kaiser's
// beta is not finite in [0, max_kaiser_beta], or tukey's alpha is not finite in [0, 1].
void validate_window(const WindowSpec& window);

}  // namespace velmorand
