/*
 * Checks the step that turns a constant-Q request into centre frequencies and relative bandwidths,
 * and the quantities derived from them. A test builds a request, designs a bank from it, then
 * feeds the bank's freqs and alphas to the length, cutoff and early-decimation functions, whose
 * results are compared with pinned numbers or a formula written out in the test. Octave and frame
 * counts need no bank and are checked on plain integers. The tests share only small helpers and no
 * state, so their order is free.
 */
#include "engine/filter_bank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/window.h"
#include "support/frame_count_reference.h"

namespace velmorand {
namespace {

// Leaves fmin at zero so that the design picks its default lowest frequency. Window, filter_scale,
// gamma and explicit freqs keep the defaults of CqtParams, and tests that vary them change the
// returned copy.
CqtParams request(double sr, int32_t hop, int32_t n_bins, int32_t bins_per_octave) {
  CqtParams p;
  p.sr = sr;
  p.hop = hop;
  p.fmin = 0.0;
  p.n_bins = n_bins;
  p.bins_per_octave = bins_per_octave;
  return p;
}

// Comparing bytes is stricter than ==: 0.0 and -0.0 differ, and NaNs match only with equal bits.
// The size test comes first so that memcmp cannot read past the shorter vector.
bool bit_identical(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(FilterBankDesign, EightyFourBinsOfTwelvePerOctave) {
  const FilterBank bank = design_filter_bank(request(22050, 512, 84, 12));
  ASSERT_EQ(bank.freqs.size(), 84u);
  ASSERT_EQ(bank.alphas.size(), 84u);
  EXPECT_EQ(bank.freqs[0], 32.70319566257483);
  EXPECT_NEAR(bank.freqs[83], 3951.066410048991, 1e-9);
  for (int k = 0; k + 12 < 84; ++k) {
    EXPECT_NEAR(bank.freqs[k + 12] / bank.freqs[k], 2.0, 1e-14) << "bin " << k;
  }
  // Every bin, the one-sided ends included, gets the same bandwidth up to rounding.
  for (int k = 0; k < 84; ++k) EXPECT_NEAR(bank.alphas[k], 0.05769810979985182, 1e-14) << "bin " << k;
  // The cutoff is the upper edge of the top bin, with about 0.75009 as half the hann bandwidth:
  // 3951.066 * (1 + 0.75009 * 0.057698) = 4122.06.
  EXPECT_NEAR(filter_cutoff(bank, 1.0), 4122.0640789052495, 1e-9);

  const std::vector<double> lengths =
      filter_lengths(bank.freqs.data(), bank.alphas.data(), 84, 22050, 1.0);
  EXPECT_NEAR(bank.freqs[72], 2093.0045, 1e-4);
  // A length is the rate over the bandwidth in Hz, kept fractional: 22050 / (0.057698 * 2093.0045)
  // = 182.59.
  EXPECT_NEAR(lengths[72], 182.59, 0.01);
  EXPECT_NEAR(lengths[83], 96.72, 0.01);
  // Twice the scale or the rate, twice the length.
  EXPECT_DOUBLE_EQ(filter_lengths(bank.freqs.data(), bank.alphas.data(), 84, 22050, 2.0)[40],
                   2 * lengths[40]);
  EXPECT_DOUBLE_EQ(filter_lengths(bank.freqs.data(), bank.alphas.data(), 84, 44100, 1.0)[40],
                   2 * lengths[40]);
}

TEST(FilterBankDesign, ThirtySixPerOctaveBandwidth) {
  const FilterBank bank = design_filter_bank(request(22050, 512, 72, 36));
  // With r the ratio of neighbouring bins, alpha is (r^2 - 1) / (r^2 + 1). Here r^2 = 2^(2/36) =
  // 1.039259, so alpha = 0.039259 / 2.039259 = 0.01925.
  for (double alpha : bank.alphas) EXPECT_NEAR(alpha, 0.019251709410302374, 1e-14);
}

TEST(FilterBankDesign, NonPositiveOrNanFminMeansTheDefault) {
  const FilterBank reference = design_filter_bank(request(22050, 512, 84, 12));
  for (double fmin : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN(), default_fmin}) {
    CqtParams p = request(22050, 512, 84, 12);
    p.fmin = fmin;
    const FilterBank bank = design_filter_bank(p);
    EXPECT_TRUE(bit_identical(bank.freqs, reference.freqs)) << "fmin " << fmin;
    EXPECT_TRUE(bit_identical(bank.alphas, reference.alphas)) << "fmin " << fmin;
  }
}

TEST(FilterBankDesign, BinCountsOutsideThePreconditions) {
  // EXPECT_THROW cannot look at the message, hence the explicit try. The text is pinned as well as
  // the type, so a different check that throws length_error with other words fails here.
  try {
    design_filter_bank(request(22050, 512, -1, 12));
    FAIL() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector");
  }
  for (int32_t n_bins : {0, 1}) {
    EXPECT_THROW(design_filter_bank(request(22050, 512, n_bins, 12)), std::invalid_argument);
  }
}

TEST(FilterBankDesign, OctaveCounts) {
  struct Case {
    int32_t n_bins, bins_per_octave, n_octaves;
  };
  // Partial octaves round up: 80 / 12 gives 7 and 85 / 12 gives 8, while 5 bins still fill one
  // octave.
  for (const Case c : {Case{84, 12, 7}, Case{80, 12, 7}, Case{85, 12, 8}, Case{5, 12, 1},
                       Case{36, 12, 3}, Case{2, 1, 2}, Case{12, 12, 1}}) {
    EXPECT_EQ(count_octaves(c.n_bins, c.bins_per_octave), c.n_octaves)
        << c.n_bins << " bins, " << c.bins_per_octave << " per octave";
  }
}

TEST(FilterBankDesign, EarlyDecimationCount) {
  struct Case {
    const char* name;
    double sr;
    int32_t hop, n_bins, bins_per_octave;
    int32_t count;  // min(c1, c2)
    double base_sr;
  };
  // The c2 values follow max(0, t - octaves + 1), where t is how often the hop halves evenly. Hop
  // 8 over 3 octaves gives 3 - 3 + 1 = 1; hop 6 gives 1 - 3 + 1, which is negative and becomes 0.
  const Case cases[] = {
      {"84 bins at 22050: c1 0, c2 3", 22050, 512, 84, 12, 0, 22050},
      {"84 bins at 44100: c1 1, c2 3", 44100, 512, 84, 12, 1, 22050},
      {"36 bins: c1 4, c2 7", 22050, 512, 36, 12, 4, 1378.125},
      {"odd hop: t 0", 22050, 441, 36, 12, 0, 22050},
      {"hop 6 over 3 octaves: c2 0", 22050, 6, 36, 12, 0, 22050},
      {"hop 8 over 3 octaves: c2 1", 22050, 8, 36, 12, 1, 11025},
      {"hop 1024: c1 4 binds", 22050, 1024, 36, 12, 4, 1378.125},
      {"cutoff above Nyquist: c1 never negative", 8000, 512, 84, 12, 0, 8000},
  };
  for (const Case& c : cases) {
    const CqtParams p = request(c.sr, c.hop, c.n_bins, c.bins_per_octave);
    const double cutoff = filter_cutoff(design_filter_bank(p), 1.0);
    const int32_t count =
        early_decimation_count(c.sr, cutoff, c.hop, count_octaves(c.n_bins, c.bins_per_octave));
    EXPECT_EQ(count, c.count) << c.name;
    // Exact equality is fine because dividing a double by a small power of two does not round. At
    // 1378.125 the Nyquist frequency is 689.06, still above the 36-bin cutoff of 257.629.
    EXPECT_EQ(c.sr / (1 << count), c.base_sr) << c.name;
  }
  EXPECT_NEAR(filter_cutoff(design_filter_bank(request(22050, 512, 36, 12)), 1.0), 257.629, 1e-3);
}

// The cutoff has one formula, the highest f_k + h (alpha_k f_k + gamma_k) / filter_scale with h
// half the window's bandwidth. For every window and filter_scale, the request without gamma
// (hann's being the bare module's filter_cutoff) must be that formula's value, and a gamma too
// small to move any edge must leave it as it is, to the bit: a constant-Q cutoff that drifted
// from the variable-Q one (another constant, another order of operations) would move the early
// decimation, and with it every coefficient, between requests that differ by nothing.
TEST(FilterBankCutoff, ConstantQIsTheVariableQFormulaWithoutGamma) {
  CqtParams uneven = request(22050, 512, 6, 12);
  // Six entries to match n_bins. Their unequal spacing gives the bins different alphas, unlike the
  // two geometric requests.
  uneven.freqs = {100.0, 180.0, 205.0, 290.0, 300.0, 520.0};
  const CqtParams requests[] = {request(22050, 512, 84, 12), request(44100, 256, 72, 36), uneven};
  const WindowSpec windows[] = {
      {WindowKind::hann, 0.0},     {WindowKind::hamming, 0.0},        {WindowKind::blackman, 0.0},
      {WindowKind::blackmanharris, 0.0}, {WindowKind::nuttall, 0.0},  {WindowKind::bartlett, 0.0},
      {WindowKind::boxcar, 0.0},   {WindowKind::flattop, 0.0},        {WindowKind::kaiser, 14.0},
      {WindowKind::tukey, 0.5},
  };
  const double filter_scales[] = {0.25, 0.5, 1.0, 1.7, 3.0};
  for (const CqtParams& base : requests) {
    // One bank serves all windows and scales of a request, which relies on neither of them
    // entering freqs or alphas.
    const FilterBank bank = design_filter_bank(base);
    for (const WindowSpec& window : windows) {
      const double h = 0.5 * window_bandwidth(window);
      for (const double filter_scale : filter_scales) {
        CqtParams p = base;
        p.window = window;
        p.filter_scale = filter_scale;
        const std::string name = "window " + std::to_string(static_cast<int>(window.kind)) +
                                 ", filter_scale " + std::to_string(filter_scale) + ", " +
                                 std::to_string(base.n_bins) + " bins";
        const double constant_q = request_cutoff(bank, p);
        // filter_cutoff takes no window, so only the hann request can be compared with it.
        if (window.kind == WindowKind::hann) {
          EXPECT_EQ(constant_q, filter_cutoff(bank, filter_scale)) << name;
        }
        double highest = 0;
        for (std::size_t k = 0; k < bank.freqs.size(); ++k) {
          highest = std::max(highest, bank.freqs[k] + h * bank.alphas[k] * bank.freqs[k] / filter_scale);
        }
        EXPECT_NEAR(constant_q, highest, 1e-12 * highest) << name;

        CqtParams vanishing = p;
        // Nonzero, yet lost when added to alpha_k f_k, which is about 1.89 for the lowest default
        // bin of twelve per octave.
        vanishing.gamma = 1e-300;
        EXPECT_EQ(request_cutoff(bank, vanishing), constant_q) << name;
        // A constant gamma raises every edge alike, so the same bin stays highest.
        CqtParams variable = p;
        variable.gamma = 30.0;
        // For 84 bins at 22050, hann and scale 1, the shift is 0.75009 * 30 = 22.5, from 4122.06
        // to about 4144.57.
        EXPECT_NEAR(request_cutoff(bank, variable), constant_q + h * 30.0 / filter_scale,
                    1e-12 * constant_q)
            << name;
      }
    }
  }
}

// count_frames as defined: the running minimum over all octaves, halving while the hop is even.
int32_t frames_over_every_octave(int32_t length, int32_t hop, int32_t n_octaves) {
  // Starting at the largest int32 makes it the answer for zero octaves, as the {5, 1, 0} case
  // below expects.
  int64_t best = 2147483647;
  for (int32_t o = 0; o < n_octaves; ++o) {
    best = std::min<int64_t>(best, length / hop + 1);
    // Once the hop is odd, hop and length both stay put and later octaves repeat the same count.
    // Rounding the halved length up means a later octave never has fewer frames: length 7 with hop
    // 2 gives 4, then length 4 with hop 1 gives 5.
    if (hop % 2 == 0) {
      hop /= 2;
      length = (length + 1) / 2;
    }
  }
  return static_cast<int32_t>(best);
}

TEST(FilterBankDesign, FrameCounts) {
  struct Case {
    int32_t length, hop, n_octaves, n_frames;
  };
  // The last two cases sit at the int32 limit: hop 1 would give 2^31 frames and is capped at 2^31
  // - 1, while hop 2 gives 1073741823 + 1 and fits.
  for (const Case c : {Case{22050, 512, 7, 44}, Case{0, 512, 7, 1}, Case{22050, 441, 7, 51},
                       Case{100, 6, 3, 17}, Case{7, 2, 3, 4}, Case{5, 1, 0, 2147483647},
                       Case{2147483647, 1, 1, 2147483647}, Case{2147483647, 2, 1, 1073741824}}) {
    EXPECT_EQ(test_support::count_frames(c.length, c.hop, c.n_octaves), c.n_frames)
        << c.length << " samples, hop " << c.hop << ", " << c.n_octaves << " octaves";
  }
  for (int32_t length = 0; length < 300; length += 7) {
    // Covers odd hops, powers of two, and hops such as 96 that stop halving at 3. Twelve octaves
    // outlast the nine halvings of 512, so the repeated octaves at hop 1 are reached too.
    for (int32_t hop : {1, 2, 3, 4, 6, 12, 64, 96, 512}) {
      for (int32_t n_octaves : {1, 2, 5, 12}) {
        ASSERT_EQ(test_support::count_frames(length, hop, n_octaves), frames_over_every_octave(length, hop, n_octaves))
            << length << " samples, hop " << hop << ", " << n_octaves << " octaves";
      }
    }
  }
}

}  // namespace
}  // namespace velmorand
