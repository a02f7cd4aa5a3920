/*
 * Checks the analysis options one after another and throws at the first that fails, so a request
 * with several bad options reports the earliest. Nothing is stored or returned; a normal return
 * means that every check passed.
 */
#include "engine/validate_options.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/validate.h"
#include "engine/window.h"

namespace velmorand {

void validate_cqt_options(const CqtParams& p) {
  if (!(std::isfinite(p.gamma) && p.gamma >= 0)) {
    throw_bad_parameter("gamma", "a finite number of at least 0", p.gamma);
  }
  if (!p.freqs.empty()) {
    if (p.freqs.size() != static_cast<std::size_t>(p.n_bins)) {
      throw std::invalid_argument("freqs must hold n_bins (" + std::to_string(p.n_bins) +
                                  ") frequencies, got " + std::to_string(p.freqs.size()));
    }
    for (std::size_t k = 0; k < p.freqs.size(); ++k) {
      const double f = p.freqs[k];
      if (!(std::isfinite(f) && f > 0)) throw_bad_parameter("freqs", "finite and above 0", f);
      // Equal neighbours are refused too; the predecessor has already passed the finite check.
      if (k > 0 && !(f > p.freqs[k - 1])) {
        throw std::invalid_argument("freqs must be strictly ascending, got " + std::to_string(f) +
                                    " Hz after " + std::to_string(p.freqs[k - 1]) + " Hz at bin " +
                                    std::to_string(k));
      }
      // Bins of the lowest octave have no partner and keep below == k, which skips the comparison.
      // With bins_per_octave 12, bin 11 is skipped and bin 12 is compared with bin 0. A negative
      // bins_per_octave would become huge in the cast and silently disable this check.
      const std::size_t below = k >= static_cast<std::size_t>(p.bins_per_octave)
                                    ? k - static_cast<std::size_t>(p.bins_per_octave)
                                    : k;
      if (below != k) {
        const double twice = 2.0 * p.freqs[below];
        // The tolerance scales with f: at 880 Hz, twice the lower bin may differ by about 8.8e-7
        // Hz.
        if (!(std::abs(f - twice) <= octave_relation_tolerance * f)) {
          throw std::invalid_argument(
              "freqs must repeat every bins_per_octave (" + std::to_string(p.bins_per_octave) +
              ") bins one octave higher: bin " + std::to_string(k) + " is " + std::to_string(f) +
              " Hz, twice bin " + std::to_string(below) + " is " + std::to_string(twice) + " Hz");
        }
      }
    }
  }
  validate_window(p.window);
  // NaN equals none of these, so it is refused as well.
  if (!(p.norm == 0 || p.norm == 1 || p.norm == 2 || p.norm == INFINITY)) {
    throw_bad_parameter("norm", "1, 2, infinity or 0 (no normalisation)", p.norm);
  }
  const auto pad = static_cast<int32_t>(p.pad_mode);
  if (pad < static_cast<int32_t>(PadMode::constant) || pad > static_cast<int32_t>(PadMode::wrap)) {
    throw_bad_parameter("pad_mode", "a known pad mode", int64_t{pad});
  }
}

}  // namespace velmorand
