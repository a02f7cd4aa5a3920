#include "engine/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/kernel_cache.h"
#include "fft/fft_setup.h"

namespace velmorand {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

struct BadRequest {
  const char* name;
  std::function<void(CqtParams&)> change;
  int64_t n_samples;
  std::vector<const char*> message_parts;  // each must appear in what()
};

TEST(ValidateCqtRequest, NegativeBinCountIsALengthErrorBeforeAnythingElse) {
  CqtParams p;
  p.n_bins = -1;
  p.hop = 0;
  p.sr = nan;
  try {
    validate_cqt_request(p, -5);
    FAIL() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector");
  }
}

TEST(ValidateCqtRequest, RejectsWithTheParameterAndValueNamed) {
  const BadRequest cases[] = {
      {"no bins", [](CqtParams& p) { p.n_bins = 0; }, 100, {"n_bins", "got 0"}},
      {"one bin", [](CqtParams& p) { p.n_bins = 1; }, 100, {"n_bins must be at least 2, got 1"}},
      {"zero per octave", [](CqtParams& p) { p.bins_per_octave = 0; }, 100, {"bins_per_octave", "got 0"}},
      {"negative per octave", [](CqtParams& p) { p.bins_per_octave = -12; }, 100, {"bins_per_octave", "got -12"}},
      {"zero hop", [](CqtParams& p) { p.hop = 0; }, 100, {"hop", "got 0"}},
      {"negative hop", [](CqtParams& p) { p.hop = -512; }, 100, {"hop", "got -512"}},
      {"zero rate", [](CqtParams& p) { p.sr = 0; }, 100, {"sr", "got 0"}},
      {"negative rate", [](CqtParams& p) { p.sr = -22050; }, 100, {"sr", "got -22050"}},
      {"NaN rate", [](CqtParams& p) { p.sr = nan; }, 100, {"sr", "got nan"}},
      {"infinite rate", [](CqtParams& p) { p.sr = inf; }, 100, {"sr", "got inf"}},
      {"zero scale", [](CqtParams& p) { p.filter_scale = 0; }, 100, {"filter_scale", "got 0"}},
      {"NaN scale", [](CqtParams& p) { p.filter_scale = nan; }, 100, {"filter_scale", "got nan"}},
      {"infinite scale", [](CqtParams& p) { p.filter_scale = inf; }, 100, {"filter_scale", "got inf"}},
      {"negative sparsity", [](CqtParams& p) { p.sparsity = -0.01; }, 100, {"sparsity", "got -0.01"}},
      {"sparsity 1", [](CqtParams& p) { p.sparsity = 1; }, 100, {"sparsity", "got 1"}},
      {"NaN sparsity", [](CqtParams& p) { p.sparsity = nan; }, 100, {"sparsity", "got nan"}},
      {"negative length", [](CqtParams&) {}, -1, {"n_samples", "got -1"}},
      {"2^31 samples", [](CqtParams&) {}, 2147483648, {"n_samples", "got 2147483648"}},
      {"2^31 frames", [](CqtParams& p) { p.hop = 1; }, 2147483647, {"n_samples", "hop 1", "2147483648 frames"}},
      {"centre frequencies overflow", [](CqtParams& p) { p.fmin = 1e307; }, 100,
       {"fmin 1e+307", "centre frequency of inf"}},
      {"two billion bins", [](CqtParams& p) { p.n_bins = 2147483647; }, 100,
       {"n_bins 2147483647", "centre frequency of inf"}},
      // Finite but 4e-295 samples long: 1/sqrt of it overflows a float.
      {"filters too short to scale", [](CqtParams& p) { p.fmin = 1e300; }, 100,
       {"fmin 1e+300", "filter length of", "single precision"}},
      {"filter lengths overflow", [](CqtParams& p) { p.fmin = 1e-320; }, 100,
       {"fmin 1e-320", "filter length of inf"}},
      {"scaled lengths overflow", [](CqtParams& p) { p.filter_scale = 1e305; }, 100,
       {"filter_scale 1e+305", "filter length of inf"}},
      // A one-tap hann filter is all zero: such bins would read 0 whatever the signal.
      {"one-sample filters", [](CqtParams& p) { p.fmin = 10000; p.sr = 100; p.n_bins = 3; }, 100,
       {"filter_scale give bin", "shorter than the 2 samples"}},
      // A hundredth of the top bin's filter is under one sample (which 12 bins from C1 leave
      // at 62 samples).
      {"filter_scale too small for the top octave", [](CqtParams& p) { p.filter_scale = 0.01; }, 100,
       {"filter_scale give bin 83", "0.967", "22050 Hz", "larger filter_scale"}},
      // A bandwidth offset of 1 kHz shortens the low bins most, at the low octaves' rates:
      // the top bin of the fourth octave from the top, at 1378.125 Hz, keeps 1.36 samples
      // (and the three octaves below it less), while the upper 48 bins are long enough.
      {"gamma too large for the low octaves", [](CqtParams& p) { p.gamma = 1000; }, 100,
       {"gamma and filter_scale give bin 35", "1378.125 Hz", "smaller gamma"}},
      {"gamma too large", [](CqtParams& p) { p.gamma = 1e5; p.n_bins = 12; }, 100,
       {"gamma and filter_scale give bin", "smaller gamma"}},
      {"bins too close to tell apart", [](CqtParams& p) {
         p.n_bins = 2;
         p.bins_per_octave = 2147483647;
       }, 100, {"bins_per_octave 2147483647", "2^30"}},
      // One octave of 20000 rows (no decimation with an odd hop), each a 2^24-point FFT.
      {"kernels too big to build", [](CqtParams& p) { p.n_bins = 20000; p.bins_per_octave = 20000; p.hop = 441; }, 1000,
       {"n_bins 20000", "bins_per_octave 20000", "limit of 2^36"}},
      {"a huge bank refused before its arrays exist", [](CqtParams& p) {
         p.n_bins = 100000000;
         p.bins_per_octave = 100000000;
       }, 1000, {"n_bins 100000000", "limit of 2^36"}},
      {"top octave beyond 2^30", [](CqtParams& p) { p.fmin = 1e-6; p.hop = 441; }, 100,
       {"fmin 1e-06", "octave 0", "2^30"}},
      // An odd hop analyses every octave at the input rate, so the filters double per octave.
      {"odd hop: lowest octave beyond 2^30", [](CqtParams& p) { p.fmin = 3e-4; p.hop = 441; }, 100,
       {"fmin 3e-04", "octave 6", "2^30"}},
      // Three early decimations would shorten these filters to 5e8 samples, but at the input
      // rate they are 2.5e11 long: no signal could fill them.
      {"very low fmin with an even hop", [](CqtParams& p) { p.fmin = 1.5e-6; }, 100,
       {"fmin 1.5e-06", "bin 0", "longer than the longest signal"}},
      {"hop 8 halves the filters, but not at the input rate", [](CqtParams& p) {
         p.fmin = 1.187e-4;
         p.hop = 8;
         p.n_bins = 36;
       }, 100, {"fmin 0.0001187", "longer than the longest signal"}},
      // Hop 6 halves once: octaves 1 and 2 both run at 11025 Hz.
      {"hop 6: third octave beyond 2^30", [](CqtParams& p) {
         p.fmin = 1.187e-4;
         p.hop = 6;
         p.n_bins = 36;
       }, 100, {"fmin 0.0001187", "octave 2", "2^30"}},
  };
  for (const BadRequest& c : cases) {
    CqtParams p;
    c.change(p);
    try {
      validate_cqt_request(p, c.n_samples);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      for (const char* part : c.message_parts) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos)
            << c.name << ": \"" << e.what() << "\" lacks \"" << part << "\"";
      }
    }
  }
}

// A request that cannot fit is refused as out of memory, with the parameters and sizes named,
// before anything is allocated; its footprint is what decides, so the same request passes on
// a machine that holds it.
TEST(ValidateCqtRequest, RefusesWhatCannotFitInMemory) {
  struct HugeRequest {
    const char* name;
    std::function<void(CqtParams&)> change;
    int64_t n_samples;
  };
  const HugeRequest cases[] = {
      // One stage at 16000 Hz for 23 octaves down to 0.001 Hz (the top bin at 7.4 kHz, every
      // filter at least two samples long): a 2^29-point FFT per frame.
      {"an odd hop down to 0.001 Hz", [](CqtParams& p) {
         p.sr = 16000;
         p.hop = 2147483647;
         p.fmin = 0.001;
         p.n_bins = 275;
       }, 0},
      // 1.07e9 frames of 84 bins.
      {"2^31 - 1 samples at hop 2", [](CqtParams& p) { p.hop = 2; }, 2147483647},
  };
  for (const HugeRequest& c : cases) {
    CqtParams p;
    c.change(p);
    const RequestFootprint f = estimate_request_footprint(p, c.n_samples);
    const double need = f.shared_bytes + std::max(f.build_bytes, f.per_thread_bytes);
    EXPECT_GT(need, 64.0 * (1 << 30)) << c.name;
    if (need <= memory_budget_bytes()) {
      EXPECT_NO_THROW(validate_cqt_request(p, c.n_samples)) << c.name;
      continue;
    }
    try {
      validate_cqt_request(p, c.n_samples);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const RequestTooLarge& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("n_bins " + std::to_string(p.n_bins)), std::string::npos) << what;
      EXPECT_NE(what.find("hop " + std::to_string(p.hop)), std::string::npos) << what;
      EXPECT_NE(what.find("GiB"), std::string::npos) << what;
    }
  }
  // The default request needs a few MiB.
  const RequestFootprint usual = estimate_request_footprint(CqtParams{}, 22050 * 600);
  EXPECT_LT(usual.shared_bytes + usual.per_thread_bytes, 64.0 * (1 << 20));
}

TEST(ValidateCqtRequest, AcceptsTheEdgesOfTheLimits) {
  struct GoodRequest {
    const char* name;
    std::function<void(CqtParams&)> change;
    int64_t n_samples;
  };
  const GoodRequest cases[] = {
      {"the default request", [](CqtParams&) {}, 22050},
      {"an empty signal", [](CqtParams&) {}, 0},
      {"two bins", [](CqtParams& p) { p.n_bins = 2; }, 100},
      {"fewer bins than one octave", [](CqtParams& p) { p.n_bins = 5; }, 100},
      {"NaN fmin is the default", [](CqtParams& p) { p.fmin = nan; }, 100},
      {"sparsity 0", [](CqtParams& p) { p.sparsity = 0; }, 100},
      {"2^31 - 1 samples", [](CqtParams& p) { p.n_bins = 2; }, 2147483647},
      // A filter of 1.9e9 samples at the input rate, just below the longest taken; hop 1024
      // lets ten early decimations hold it in a 2^22-point FFT.
      {"nearly the longest filter", [](CqtParams& p) {
         p.fmin = 2e-4;
         p.hop = 1024;
         p.n_bins = 2;
       }, 100},
      // Two samples at the input rate: the shortest filter the engine builds.
      {"two-sample filters", [](CqtParams& p) { p.filter_scale = 0.0102; p.n_bins = 12; p.fmin = 1000; p.hop = 441; }, 100},
  };
  for (const GoodRequest& c : cases) {
    CqtParams p;
    c.change(p);
    EXPECT_NO_THROW(validate_cqt_request(p, c.n_samples)) << c.name;
  }
}

TEST(ValidateCqtRequest, TouchesNoCache) {
  CqtParams p;
  p.sr = 31337.0;  // a request no test has built kernels for
  p.fmin = 1.0;
  const int64_t kernels_before = kernel_cache_size();
  const int64_t setups_before = fft::fft_setup_count();
  validate_cqt_request(p, 1000);
  EXPECT_EQ(kernel_cache_size(), kernels_before);
  EXPECT_EQ(fft::fft_setup_count(), setups_before);
}

}  // namespace
}  // namespace velmorand
