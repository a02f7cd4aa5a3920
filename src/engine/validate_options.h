// The checks of the analysis options beyond the bare module's fixed analysis (gamma, explicit
// frequencies, window, norm, pad_mode), run by validate_cqt_request before anything is designed.
#pragma once

#include "engine/cqt.h"

namespace velmorand {

// Relative tolerance of the octave relation of explicit frequencies: freqs[k + bins_per_octave]
// must equal 2 freqs[k] to within this share (the octaves are analysed at halved rates).
inline constexpr double octave_relation_tolerance = 1e-9;

// Throws std::invalid_argument with a message naming the parameter when: gamma is not finite
// and at least 0; freqs is not empty and does not hold n_bins finite positive strictly
// ascending values, each octave bins_per_octave bins above the last (see
// octave_relation_tolerance); the window is not valid (validate_window); norm is not 0 (none),
// 1, 2 or infinity; pad_mode is not a PadMode. Needs n_bins and bins_per_octave already checked.
// Cheap: one pass over freqs.
void validate_cqt_options(const CqtParams& params);

}  // namespace velmorand
