// The package's rule that every bin of an equal-tempered bank lies below the Nyquist
// frequency. (The bare module's fixed analysis computes what it is given; the package refuses
// a bank whose top bin would alias.)
#pragma once

#include <cstdint>

namespace velmorand {

// Centre frequency of the highest of n_bins bins from fmin at bins_per_octave, as
// exp2((n_bins - 1) / bins_per_octave) * fmin in double precision (inf when it overflows).
double equal_tempered_top(double fmin, int32_t n_bins, int32_t bins_per_octave);

// Throws std::invalid_argument naming n_bins, bins_per_octave, fmin and sr, with the top bin's
// frequency and the Nyquist frequency, unless equal_tempered_top lies below sr / 2.
void require_below_nyquist(double sr, double fmin, int32_t n_bins, int32_t bins_per_octave);

}  // namespace velmorand
