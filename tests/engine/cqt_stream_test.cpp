#include "engine/cqt_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fault_injection.h"
#include "engine/cancellation.h"
#include "engine/cqt.h"
#include "engine/octave_plan.h"
#include "support/random_signal.h"
#include "support/scoped_settings.h"

namespace velmorand {

using test_support::ScopedThreads;
namespace {

struct StreamCase {
  const char* name;
  double sr;
  int32_t hop;
  int32_t n_bins;
  int32_t bins_per_octave;
  int64_t n_samples;
};

// Early decimation, odd hops (one stage for every octave, or halved once first), one-bin
// octaves, a single octave, and signals shorter than the longest filter, down to nothing.
const StreamCase stream_cases[] = {
    {"84 bins, hop 512", 22050, 512, 84, 12, 30000},
    {"36 bins, four early halvings", 22050, 512, 36, 12, 20011},
    {"odd hop 441", 22050, 441, 48, 12, 15000},
    {"hop 6, then 3", 22050, 6, 36, 12, 5003},
    {"25 bins at 24 per octave, a one-bin octave", 22050, 256, 25, 24, 9000},
    {"5 bins, one octave", 8000, 64, 5, 12, 1000},
    {"short: 700 samples", 22050, 512, 84, 12, 700},
    {"one sample", 22050, 512, 84, 12, 1},
    {"empty", 22050, 512, 84, 12, 0},
};

CqtParams params_of(const StreamCase& c, PadMode pad = PadMode::constant) {
  CqtParams p;
  p.sr = c.sr;
  p.hop = c.hop;
  p.n_bins = c.n_bins;
  p.bins_per_octave = c.bins_per_octave;
  p.pad_mode = pad;
  return p;
}

// Columns appended side by side, bin-major as CqtResult.
struct Collected {
  int32_t n_bins = 0;
  std::vector<std::vector<float>> re, im;  // per bin
  int64_t n_frames = 0;

  void add(const CqtResult& r) {
    if (re.empty()) {
      n_bins = r.n_bins;
      re.resize(static_cast<std::size_t>(r.n_bins));
      im.resize(static_cast<std::size_t>(r.n_bins));
    }
    ASSERT_EQ(r.n_bins, n_bins);
    for (int32_t b = 0; b < r.n_bins; ++b) {
      const std::size_t from = static_cast<std::size_t>(b) * r.n_frames;
      re[b].insert(re[b].end(), r.real.begin() + from, r.real.begin() + from + r.n_frames);
      im[b].insert(im[b].end(), r.imag.begin() + from, r.imag.begin() + from + r.n_frames);
    }
    n_frames += r.n_frames;
  }
};

void expect_bit_equal(const Collected& got, const CqtResult& want, const std::string& what) {
  ASSERT_EQ(got.n_frames, want.n_frames) << what;
  for (int32_t b = 0; b < want.n_bins; ++b) {
    const std::size_t from = static_cast<std::size_t>(b) * want.n_frames;
    ASSERT_EQ(0, std::memcmp(got.re[b].data(), want.real.data() + from, want.n_frames * sizeof(float)))
        << what << ", bin " << b;
    ASSERT_EQ(0, std::memcmp(got.im[b].data(), want.imag.data() + from, want.n_frames * sizeof(float)))
        << what << ", bin " << b;
  }
}

// Streams x in blocks of the given sizes (cycled) and collects every output.
Collected stream_blocks(const CqtParams& p, const std::vector<float>& x, const std::vector<int64_t>& sizes,
                        int64_t frame_group = 1) {
  CqtStream stream = open_cqt_stream(p, frame_group);
  Collected out;
  int64_t at = 0;
  for (std::size_t i = 0; at < static_cast<int64_t>(x.size()); ++i) {
    const int64_t n = std::min<int64_t>(sizes[i % sizes.size()], static_cast<int64_t>(x.size()) - at);
    out.add(process_cqt_stream(stream, n > 0 ? x.data() + at : nullptr, n));
    at += n;
  }
  out.add(flush_cqt_stream(stream));
  return out;
}

// Any split of the input gives the whole call's frames, bit for bit, in every pad mode a
// stream takes.
TEST(CqtStream, EverySplitGivesTheWholeCall) {
  std::mt19937 rng(5);
  for (const PadMode pad : {PadMode::constant, PadMode::edge, PadMode::reflect}) {
    for (const StreamCase& c : stream_cases) {
      const CqtParams p = params_of(c, pad);
      const std::vector<float> x = test_support::uniform_noise(c.n_samples, 17);
      const CqtResult whole = compute_cqt(x.data(), c.n_samples, p);
      std::vector<std::vector<int64_t>> splits = {
          {c.n_samples + 1}, {1}, {0, 7, 0, 1}, {511, 513}, {4096}, {100000}};
      std::vector<int64_t> random_sizes;
      std::uniform_int_distribution<int64_t> size(0, 3000);
      for (int i = 0; i < 40; ++i) random_sizes.push_back(size(rng));
      splits.push_back(random_sizes);
      for (const std::vector<int64_t>& sizes : splits) {
        if (sizes == std::vector<int64_t>{1} && c.n_samples > 6000) continue;  // slow, adds nothing
        expect_bit_equal(stream_blocks(p, x, sizes), whole,
                         std::string(c.name) + ", pad " + std::to_string(static_cast<int>(pad)) +
                             ", first block " + std::to_string(sizes[0]));
      }
    }
  }
}

// Frame t comes out of exactly the call that takes the input past t * hop + latency.
TEST(CqtStream, LatencyIsExact) {
  for (const StreamCase& c : {stream_cases[1], stream_cases[3], stream_cases[4], stream_cases[5]}) {
    for (const PadMode pad : {PadMode::constant, PadMode::edge, PadMode::reflect}) {
      SCOPED_TRACE(std::string(c.name) + ", pad " + std::to_string(static_cast<int>(pad)));
      const CqtParams p = params_of(c, pad);
      CqtStream stream = open_cqt_stream(p);
      const int64_t latency = cqt_stream_latency(stream);
      ASSERT_GT(latency, 0);
      const std::vector<float> x = test_support::uniform_noise(latency + 5 * c.hop, 3);
      int64_t returned = 0;
      for (int64_t n = 1; n <= static_cast<int64_t>(x.size()); ++n) {
        returned += process_cqt_stream(stream, &x[static_cast<std::size_t>(n - 1)], 1).n_frames;
        const int64_t due = n > latency ? (n - latency - 1) / c.hop + 1 : 0;
        if (pad == PadMode::reflect) {
          // Counts frame 0's extra wait: every frame is out by then, later ones sooner.
          ASSERT_GE(returned, due) << n << " samples";
        } else {
          ASSERT_EQ(returned, due) << n << " samples";
        }
      }
    }
  }
}

// With pad_mode reflect, frame 0 of each octave also waits for its stage's sample n_fft / 2,
// which may lie past what the frame itself reads: the stream's latency is then that wait, and
// frame 0 comes out of exactly the call that takes the input past it; every later frame comes
// as with the other pad modes, at t * hop + the plan's latency.
TEST(CqtStream, ReflectLatencyIsExact) {
  int n_reflect_bound = 0;
  for (const StreamCase& c : {stream_cases[0], stream_cases[1], stream_cases[3], stream_cases[4], stream_cases[5]}) {
    SCOPED_TRACE(c.name);
    const CqtParams p = params_of(c, PadMode::reflect);
    CqtStream stream = open_cqt_stream(p);
    const int64_t latency = cqt_stream_latency(stream);
    const int64_t frame_latency = plan_latency(stream.pipeline.plan);
    ASSERT_GE(latency, frame_latency);
    if (latency > frame_latency) ++n_reflect_bound;
    const std::vector<float> x = test_support::uniform_noise(latency + 3 * c.hop, 3);
    int64_t returned = 0;
    for (int64_t n = 1; n <= static_cast<int64_t>(x.size()); ++n) {
      returned += process_cqt_stream(stream, &x[static_cast<std::size_t>(n - 1)], 1).n_frames;
      const int64_t due = n > latency ? (n - frame_latency - 1) / c.hop + 1 : 0;
      ASSERT_EQ(returned, due) << n << " samples";
    }
  }
  // The cases must include requests whose frame 0 is held by the reflection's source.
  EXPECT_GT(n_reflect_bound, 0);
}

// With frame_group g, frames come in whole groups: frame t by the call that completes frame
// g * floor(t / g) + g - 1 (the latency names the first frame's wait), the rest at the flush,
// with the whole call's bits whatever the blocks.
TEST(CqtStream, FrameGroupsComeWholeWithTheWholeCallsBits) {
  EXPECT_THROW(open_cqt_stream(params_of(stream_cases[0]), 0), std::invalid_argument);
  EXPECT_THROW(open_cqt_stream(params_of(stream_cases[0]), max_frame_group + 1), std::invalid_argument);
  for (const StreamCase& c : {stream_cases[0], stream_cases[2], stream_cases[3], stream_cases[4]}) {
    for (const PadMode pad : {PadMode::constant, PadMode::reflect}) {
      for (const int64_t g : {int64_t{16}, int64_t{5}}) {
        SCOPED_TRACE(std::string(c.name) + ", pad " + std::to_string(static_cast<int>(pad)) + ", group " +
                     std::to_string(g));
        const CqtParams p = params_of(c, pad);
        CqtStream stream = open_cqt_stream(p, g);
        const int64_t frame_latency = plan_latency(stream.pipeline.plan);
        const int64_t first_latency = cqt_stream_latency(open_cqt_stream(p));
        ASSERT_EQ(cqt_stream_latency(stream), std::max(first_latency, frame_latency + (g - 1) * c.hop));
        const std::vector<float> x = test_support::uniform_noise(first_latency + (2 * g + 3) * c.hop, 5);
        int64_t returned = 0;
        for (int64_t n = 1; n <= static_cast<int64_t>(x.size()); ++n) {
          returned += process_cqt_stream(stream, &x[static_cast<std::size_t>(n - 1)], 1).n_frames;
          const int64_t due = n > first_latency ? (n - frame_latency - 1) / c.hop + 1 : 0;
          ASSERT_EQ(returned, due / g * g) << n << " samples";
        }
        const CqtResult whole = compute_cqt(x.data(), static_cast<int64_t>(x.size()), p);
        ASSERT_EQ(returned + flush_cqt_stream(stream).n_frames, whole.n_frames);
        std::vector<int64_t> random_sizes;
        std::mt19937 rng(static_cast<unsigned>(g));
        std::uniform_int_distribution<int64_t> size(0, 3 * c.hop);
        for (int i = 0; i < 40; ++i) random_sizes.push_back(size(rng));
        for (const std::vector<int64_t>& sizes : {std::vector<int64_t>{c.hop}, std::vector<int64_t>{7, 4096}, random_sizes}) {
          expect_bit_equal(stream_blocks(p, x, sizes, g), whole, "blocks of " + std::to_string(sizes[0]));
        }
      }
    }
  }
}

// Cancels its call at the first poll, and asks to be polled at every checkpoint.
bool cancel_at_once(void* argument) {
  static_cast<CallControl*>(argument)->next_poll = {};
  return true;
}

// A cancelled call stops a long block between steps (well before its end) and leaves the stream
// interrupted: every later call says so instead of going on from a state whose frames the
// caller never received. A cancelled call that never reached a checkpoint completes.
TEST(CqtStream, ACancelledCallInterruptsTheStream) {
  const CqtParams p = params_of(stream_cases[0]);
  const std::vector<float> x = test_support::uniform_noise(22050 * 20, 12);
  const int64_t n = static_cast<int64_t>(x.size());
  CqtStream stream = open_cqt_stream(p);
  (void)process_cqt_stream(stream, x.data(), 3000);
  CallControl control;
  control.poll = cancel_at_once;
  control.poll_argument = &control;
  {
    const CallScope scope(control);
    // A short block has no checkpoint: it is whole or nothing.
    (void)process_cqt_stream(stream, x.data() + 3000, 1000);
    EXPECT_EQ(stream.pipeline.n_input, 4000);
    EXPECT_FALSE(stream.interrupted);
    EXPECT_THROW((void)process_cqt_stream(stream, x.data() + 4000, n - 4000), Cancelled);
  }
  EXPECT_TRUE(stream.interrupted);
  EXPECT_LT(stream.pipeline.n_input, n / 4) << "the block ran on after the cancellation";
  for (const bool flush : {false, true}) {
    try {
      if (flush) {
        (void)flush_cqt_stream(stream);
      } else {
        (void)process_cqt_stream(stream, x.data(), 10);
      }
      ADD_FAILURE() << "an interrupted stream went on";
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find("interrupted"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW((void)cqt_stream_block_frames(stream, 10), std::logic_error);
}

TEST(CqtStream, RefusesWhatItCannotDo) {
  CqtParams p = params_of(stream_cases[0], PadMode::wrap);
  EXPECT_THROW(open_cqt_stream(p), std::invalid_argument);
  p.pad_mode = PadMode::constant;
  p.hop = 0;
  EXPECT_THROW(open_cqt_stream(p), std::invalid_argument);

  CqtStream stream = open_cqt_stream(params_of(stream_cases[0]));
  const std::vector<float> x = test_support::uniform_noise(5000, 1);
  EXPECT_THROW(process_cqt_stream(stream, x.data(), -1), std::invalid_argument);
  // The refused call changed nothing: the stream still gives the whole call.
  Collected out;
  out.add(process_cqt_stream(stream, x.data(), 5000));
  out.add(flush_cqt_stream(stream));
  expect_bit_equal(out, compute_cqt(x.data(), 5000, params_of(stream_cases[0])), "after a refused block");
  EXPECT_THROW(process_cqt_stream(stream, x.data(), 10), std::logic_error);
  EXPECT_THROW(flush_cqt_stream(stream), std::logic_error);
}

// What a write callback received: every bin's frames must come once each, in order, and only
// the call's own frames.
struct RecordedRows {
  int64_t first_frame = 0;
  int64_t n_frames = 0;
  std::vector<int64_t> next;                 // per bin, the next frame expected
  std::vector<std::vector<float>> re, im;    // per bin, everything received
  bool out_of_order = false;
};

void record_rows(void* context, int32_t bin, int64_t frame, int64_t n, const float* re, const float* im) {
  RecordedRows& rows = *static_cast<RecordedRows*>(context);
  const std::size_t b = static_cast<std::size_t>(bin);
  if (frame != rows.next[b] || frame + n > rows.first_frame + rows.n_frames || n <= 0) rows.out_of_order = true;
  rows.next[b] = frame + n;
  rows.re[b].insert(rows.re[b].end(), re, re + n);
  rows.im[b].insert(rows.im[b].end(), im, im + n);
}

// The calls that write into the caller's storage: the frame count announced before each call
// is the count written, interleaved complex storage and a row callback both get the whole
// call's bits, and the callback sees each bin's frames once, in order, within the call.
TEST(CqtStream, WritesEachCallIntoTheCallersStorage) {
  std::mt19937 rng(8);
  for (const StreamCase& c : {stream_cases[0], stream_cases[1], stream_cases[3], stream_cases[4], stream_cases[6]}) {
    const CqtParams p = params_of(c, PadMode::edge);
    const std::vector<float> x = test_support::uniform_noise(c.n_samples, 23);
    const CqtResult whole = compute_cqt(x.data(), c.n_samples, p);
    std::uniform_int_distribution<int64_t> size(0, 5000);
    for (const bool interleaved : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (interleaved ? ", interleaved" : ", callback"));
      CqtStream stream = open_cqt_stream(p);
      Collected got;
      RecordedRows rows;
      rows.next.assign(static_cast<std::size_t>(p.n_bins), 0);
      rows.re.resize(static_cast<std::size_t>(p.n_bins));
      rows.im.resize(static_cast<std::size_t>(p.n_bins));
      int64_t at = 0;
      for (bool last = false; !last;) {
        const int64_t n = std::min<int64_t>(size(rng), c.n_samples - at);
        last = at == c.n_samples;
        const int64_t k = last ? cqt_stream_flush_frames(stream) : cqt_stream_block_frames(stream, n);
        ASSERT_GE(k, 0);
        FrameSink sink;
        sink.first_frame = stream.n_emitted;
        std::vector<float> pairs(static_cast<std::size_t>(2 * p.n_bins * k), std::nanf(""));
        if (interleaved) {
          sink.re = pairs.data();
          sink.im = pairs.data() + 1;
          sink.stride = 2 * k;
          sink.step = 2;
        } else {
          rows.first_frame = stream.n_emitted;
          rows.n_frames = k;
          sink.write = record_rows;
          sink.context = &rows;
        }
        if (last) {
          flush_cqt_stream_into(stream, sink);
        } else {
          process_cqt_stream_into(stream, n > 0 ? x.data() + at : nullptr, n, sink);
          at += n;
        }
        ASSERT_EQ(stream.n_emitted, sink.first_frame + k);
        if (interleaved) {
          CqtResult r;
          r.n_bins = p.n_bins;
          r.n_frames = static_cast<int32_t>(k);
          for (std::size_t i = 0; i < pairs.size(); i += 2) {
            r.real.push_back(pairs[i]);
            r.imag.push_back(pairs[i + 1]);
          }
          got.add(r);
        }
        for (int32_t b = 0; b < p.n_bins && !interleaved; ++b) {
          ASSERT_EQ(rows.next[static_cast<std::size_t>(b)], stream.n_emitted) << "bin " << b;
        }
      }
      if (interleaved) {
        expect_bit_equal(got, whole, "interleaved");
      } else {
        EXPECT_FALSE(rows.out_of_order);
        got.n_bins = p.n_bins;
        got.re = rows.re;
        got.im = rows.im;
        got.n_frames = whole.n_frames;
        for (const std::vector<float>& row : got.re) ASSERT_EQ(static_cast<int64_t>(row.size()), whole.n_frames);
        expect_bit_equal(got, whole, "callback");
      }
    }
  }
}

// A block holding a NaN or an infinity is refused before anything changes, whether it is
// short (checked as it is copied in) or long enough to go through in steps (checked whole
// first: the bad sample sits in the last step).
TEST(CqtStream, NonFiniteBlockChangesNothing) {
  const CqtParams p = params_of(stream_cases[0]);
  const std::vector<float> x = test_support::uniform_noise(120000, 6);
  for (const int64_t bad_length : {int64_t{1}, int64_t{700}, int64_t{100000}}) {
    for (const float bad : {std::nanf(""), INFINITY, -INFINITY}) {
      CqtStream stream = open_cqt_stream(p);
      Collected out;
      out.add(process_cqt_stream(stream, x.data(), 3000));
      std::vector<float> block(x.begin() + 3000, x.begin() + 3000 + bad_length);
      block.back() = bad;
      try {
        process_cqt_stream(stream, block.data(), bad_length);
        ADD_FAILURE() << "accepted a non-finite block of " << bad_length;
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("finite"), std::string::npos) << e.what();
      }
      EXPECT_FALSE(stream.failed);
      out.add(process_cqt_stream(stream, x.data() + 3000, 117000));
      out.add(flush_cqt_stream(stream));
      expect_bit_equal(out, compute_cqt(x.data(), 120000, p), "after a block of " + std::to_string(bad_length));
    }
  }
}

// Every allocation a call makes may fail (in the build with failure injection): the call then
// throws std::bad_alloc, the stream says it failed and refuses later calls, and nothing leaks
// or is left half-written for the sanitizers to find.
TEST(CqtStream, AFailedAllocationFailsTheStreamCleanly) {
#if !(defined(VELMORAND_FAULT_INJECTION) && VELMORAND_FAULT_INJECTION)
  GTEST_SKIP() << "built without failure injection";
#else
  const CqtParams p = params_of(stream_cases[0]);
  const std::vector<float> x = test_support::uniform_noise(60000, 2);
  int64_t fired = 0;
  for (int64_t i = 1;; ++i) {
    CqtStream stream = open_cqt_stream(p);
    (void)process_cqt_stream(stream, x.data(), 3000);
    fault_injection::arm(i, 0);
    bool threw = false;
    try {
      (void)process_cqt_stream(stream, x.data() + 3000, 50000);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const fault_injection::Tally tally = fault_injection::disarm();
    if (!tally.fired) break;
    ++fired;
    EXPECT_TRUE(threw) << "allocation " << i;
    // A failure before the call's result was made leaves the stream as it was; any later one
    // fails it.
    if (stream.failed) {
      EXPECT_THROW(process_cqt_stream(stream, x.data(), 10), std::logic_error);
      EXPECT_THROW(flush_cqt_stream(stream), std::logic_error);
    } else {
      Collected out;
      out.add(process_cqt_stream(stream, x.data() + 3000, 57000));
      out.add(flush_cqt_stream(stream));
      CqtStream fresh = open_cqt_stream(p);
      Collected want;
      want.add(process_cqt_stream(fresh, x.data(), 3000));
      want.add(process_cqt_stream(fresh, x.data() + 3000, 57000));
      want.add(flush_cqt_stream(fresh));
      ASSERT_EQ(out.n_frames, want.n_frames);
      EXPECT_EQ(out.re, std::vector<std::vector<float>>(want.re.begin(), want.re.end()));
    }
  }
  EXPECT_GT(fired, 0);
#endif
}

// The whole call splits long signals into ranges of frames on workers, each range starting
// its stages where its frames first read them; no pad mode and no thread count changes a bit,
// and a stream in blocks agrees with all of them.
TEST(CqtStream, WholeCallRangesAgreeForEveryPadMode) {
  CqtParams p;
  p.hop = 64;
  p.n_bins = 72;
  p.bins_per_octave = 12;
  const std::vector<float> x = test_support::uniform_noise(200003, 4);
  for (const PadMode pad : {PadMode::constant, PadMode::edge, PadMode::reflect, PadMode::wrap}) {
    p.pad_mode = pad;
    CqtResult one;
    {
      ScopedThreads v("1");
      one = compute_cqt(x.data(), static_cast<int64_t>(x.size()), p);
    }
    for (const char* threads : {"2", "7", "16"}) {
      ScopedThreads v(threads);
      const CqtResult many = compute_cqt(x.data(), static_cast<int64_t>(x.size()), p);
      EXPECT_EQ(many.real, one.real) << threads << " threads, pad " << static_cast<int>(pad);
      EXPECT_EQ(many.imag, one.imag) << threads << " threads, pad " << static_cast<int>(pad);
    }
    if (pad != PadMode::wrap) {
      expect_bit_equal(stream_blocks(p, x, {22050, 1, 4095}), one, "stream");
    }
  }
}

}  // namespace
}  // namespace velmorand

namespace velmorand {
namespace {

// However long the stream, each stage holds at most what its frames and the next decimator
// read, plus one step of input and the amortised drop: the held samples stop growing.
TEST(CqtStream, HeldSamplesStayBounded) {
  CqtParams p;  // 84 bins at 22050 Hz, hop 512
  CqtStream stream = open_cqt_stream(p);
  const std::vector<float> block = test_support::uniform_noise(22050, 9);
  std::vector<int64_t> most(stream.pipeline.stages.size(), 0);
  int64_t frames = 0;
  for (int second = 0; second < 600; ++second) {
    frames += process_cqt_stream(stream, block.data(), 22050).n_frames;
    for (std::size_t s = 0; s < most.size(); ++s) {
      const PipelineStage& stage = stream.pipeline.stages[s];
      most[s] = std::max(most[s], stage.end - stage.begin);
    }
  }
  frames += flush_cqt_stream(stream).n_frames;
  EXPECT_EQ(frames, 600 * 22050 / 512 + 1);
  for (std::size_t s = 0; s < most.size(); ++s) {
    // A block of 22050 halved s times, an FFT of at most 2^14 points and a drop of 4096.
    EXPECT_LT(most[s], 2 * (22050 >> s) + 16384 + 2 * 4096 + 64) << "stage " << s;
  }
  // The frames held ahead: the octaves' lag behind the slowest and a short batch, not a block.
  EXPECT_LE(stream.ahead_stride, 64);
}

}  // namespace
}  // namespace velmorand
