// The rate, count, tick and seek arithmetic on worked values: one exact rate per stream.
#include "importer/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>

#include "tests/open/fake_host.h"

namespace Tarnwick::geometry {
void PrintTo(const FrameRate& r, std::ostream* os) { *os << r.rate << "/" << r.scale; }
}  // namespace Tarnwick::geometry

namespace {

using namespace Tarnwick::geometry;

constexpr FrameRate kNtsc24{24000, 1001}, kNtsc30{30000, 1001}, kNtsc60{60000, 1001};

// The last of `frames` frames at `rate`, stamped in whole milliseconds as ASF stamps them.
uint64_t LastStamp(int32_t frames, FrameRate rate) {
  const double ms = double(frames - 1) * 1000.0 * rate.scale / rate.rate;
  return uint64_t(std::llround(ms)) * 10000;
}

struct StatedCase {
  int64_t frameDuration;  // stated, 100-ns units
  FrameRate want;
  int32_t hostCode;  // 0: ticks per second x scale / rate
  int64_t ticks;     // at 705,600,000 ticks per second, when no host code
  int32_t frames;    // in a 4-minute stream at that rate, the last frame stamped in milliseconds
};

class StatedFrameDuration : public testing::TestWithParam<StatedCase> {};

TEST_P(StatedFrameDuration, GivesOneRateForReportTicksAndCount) {
  const StatedCase& c = GetParam();
  const auto rate = RateForFrameDuration(c.frameDuration);
  ASSERT_TRUE(rate);
  EXPECT_EQ(*rate, c.want);
  EXPECT_EQ(HostRateCode(*rate), c.hostCode);
  openhost::rateCodesAsked().clear();
  const auto ticks = TicksPerFrame(*openhost::Time(), *rate);
  ASSERT_TRUE(ticks);
  if (c.hostCode) {
    EXPECT_EQ(openhost::rateCodesAsked(), std::vector<int32_t>{c.hostCode});
    EXPECT_EQ(*ticks, openhost::settings().ticksForRate.at(c.hostCode));
  } else {
    EXPECT_TRUE(openhost::rateCodesAsked().empty());
    EXPECT_EQ(*ticks, c.ticks);
  }
  EXPECT_EQ(FrameCount(*rate, LastStamp(c.frames, c.want)), c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatedFrameDuration,
    testing::Values(
        StatedCase{417083, kNtsc24, kFrameRate23976, 0, 5754},
        StatedCase{416667, {2400, 100}, 0, 29400000, 5760},  // 24 rounded: not 23.99
        StatedCase{416666, {2400, 100}, 0, 29400000, 5760},  // 24 truncated
        StatedCase{666667, {1500, 100}, 0, 47040000, 3600},  // not 14.99
        StatedCase{333667, kNtsc30, kFrameRate2997, 0, 7193},
        StatedCase{333556, kNtsc30, kFrameRate2997, 0, 7193},
        StatedCase{333555, kNtsc30, kFrameRate2997, 0, 7193},  // 29.98 once: 0.03% from NTSC
        StatedCase{333333, {3000, 100}, 0, 23520000, 7200},
        StatedCase{166833, kNtsc60, kFrameRate5994, 0, 14386},
        StatedCase{166667, {6000, 100}, 0, 11760000, 14400},  // not 59.99
        StatedCase{400000, {2500, 100}, 0, 28224000, 6000},
        StatedCase{200000, {5000, 100}, 0, 14112000, 12000},
        // The ends of what hundredths cut toward zero named 23.98 and 59.96: still the host codes.
        StatedCase{416841, kNtsc24, kFrameRate23976, 0, 5754},
        StatedCase{417014, kNtsc24, kFrameRate23976, 0, 5754},
        StatedCase{166751, kNtsc60, kFrameRate5994, 0, 14386},
        StatedCase{166777, kNtsc60, kFrameRate5994, 0, 14386},
        // The edge of the 24000/1001 window, 0.07% from it; 24.000 lies 0.1% away.
        StatedCase{416792, kNtsc24, kFrameRate23976, 0, 5754},
        StatedCase{416791, {2399, 100}, 0, 29412255, 5758},
        // NTSC rates the host has no code for, and a half rate.
        StatedCase{208542, {48000, 1001}, 0, 14714700, 11508},
        StatedCase{83417, {120000, 1001}, 0, 5885880, 28771},
        StatedCase{800000, {1250, 100}, 0, 56448000, 3000},
        // None of these: the nearest hundredth, rounded (cutting gives 28.92).
        StatedCase{345678, {2893, 100}, 0, 24389906, 6943},
        StatedCase{10000, {100000, 100}, 0, 705600, 240000},
        StatedCase{1000000000, {1, 100}, 0, 70560000000, 2}));

TEST(StatedFrameDuration, OutsideReasonIsRefused) {
  EXPECT_FALSE(RateForFrameDuration(9999));
  EXPECT_FALSE(RateForFrameDuration(1000000001));
  EXPECT_FALSE(RateForFrameDuration(0));
  EXPECT_FALSE(RateForFrameDuration(-400000));
}

// A stream of `frames` frames at exactly `rate` from time 0, stamped in milliseconds.
SampleEstimate FirstSamples(FrameRate rate, int samples) {
  SampleEstimate seen;
  seen.evenSpan = LastStamp(samples, rate);
  seen.evenIntervals = uint64_t(samples - 1);
  seen.average = seen.evenSpan / seen.evenIntervals;
  return seen;
}

TEST(EstimatedRate, UsesTheBestEvidenceAndSnapsWithinWhatStampsTell) {
  struct Row {
    const char* name;
    SampleEstimate seen;
    uint64_t indexedFrames, lastSampleTime;
    std::optional<FrameRate> want;
  };
  // Five frames 67, 66, 67, 67 ms apart (a 15 fps stream that states no rate): the trimmed
  // average of its differences is 67 ms, 14.93 fps.
  const SampleEstimate five{670000, 0, 2670000, 4};
  SampleEstimate uneven = five;
  uneven.evenIntervals = 0;
  // Dropped frames: 71 ms apart at the start, 153 frames over 27.7 s in all.
  const SampleEstimate dropping{711750, 0, 0, 0};
  const Row rows[] = {
      {"index of a short 15 fps stream", five, 5, 2670000, FrameRate{1500, 100}},
      {"first samples of it", five, 0, 2670000, FrameRate{1500, 100}},
      {"average of its differences", uneven, 0, 2670000, FrameRate{1493, 100}},
      {"index of 10 minutes at 23.976", FirstSamples(kNtsc24, 31), 14386, LastStamp(14386, kNtsc24),
       kNtsc24},
      {"index of 10 minutes at 24", FirstSamples({2400, 100}, 31), 14400,
       LastStamp(14400, {2400, 100}), FrameRate{2400, 100}},
      {"31 samples at 23.976", FirstSamples(kNtsc24, 31), 0, 0, kNtsc24},
      {"31 samples at 24", FirstSamples({2400, 100}, 31), 0, 0, FrameRate{2400, 100}},
      {"31 samples at 12.5", FirstSamples({1250, 100}, 31), 0, 0, FrameRate{1250, 100}},
      {"index that disagrees with the spacing: dropped frames", dropping, 153, 276990000,
       FrameRate{1405, 100}},
      {"average outside reason", SampleEstimate{5000, 0, 0, 0}, 0, 0, std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(EstimatedRate(row.seen, row.indexedFrames, row.lastSampleTime), row.want) << row.name;
}

TEST(FrameCountArithmetic, CountsTheLastFrameAndRefusesWhatDoesNotFit) {
  EXPECT_EQ(FrameCount(kNtsc30, 99666567), 300);
  EXPECT_EQ(FrameCount(kNtsc30, 0), 1);
  EXPECT_EQ(FrameCount({2500, 100}, 19600000), 50);
  EXPECT_EQ(FrameCount({100000, 100}, 21474836460000ull), 2147483647);  // the largest that fits
  EXPECT_FALSE(FrameCount({100000, 100}, 21474836470000ull));
  EXPECT_FALSE(FrameCount({100000, 100}, ~0ull));
  EXPECT_FALSE(FrameCount({}, 1000));
}

TEST(SeekArithmetic, FrameStartIsRoundedToNearestHundredNanoseconds) {
  EXPECT_EQ(FrameStartTime(0, kNtsc24), 0u);
  EXPECT_EQ(FrameStartTime(1, kNtsc24), 417083u);  // 417,083.33
  EXPECT_EQ(FrameStartTime(2, kNtsc24), 834167u);  // 834,166.67
  EXPECT_EQ(FrameStartTime(5753, kNtsc24), 2399480417u);
  EXPECT_EQ(FrameStartTime(3, {2500, 100}), 1200000u);
  EXPECT_EQ(FrameStartTime(~0ull, {1, 100}), ~0ull);  // saturates
  EXPECT_EQ(FrameStartTime(7, {}), 0u);
}

TEST(SeekArithmetic, LatestStampIsTheFrameStartPlusAMillisecond) {
  EXPECT_EQ(LatestStampFor(0, {2500, 100}), 10000u);
  EXPECT_EQ(LatestStampFor(10, {2500, 100}), 4010000u);
  // Slot 616 at 30 fps starts at 20.5333 s; a picture stamped 20.534 s is its own.
  EXPECT_EQ(LatestStampFor(616, {3000, 100}), 205343333u);
  EXPECT_EQ(LatestStampFor(5753, kNtsc24), 2399490417u);
  EXPECT_EQ(LatestStampFor(~0ull, {1, 100}), ~0ull);  // saturates
}

TEST(TicksArithmetic, NonPositiveAnswersFallBackOrFail) {
  openhost::settings().ticksForRate[kFrameRate2997] = -3;
  EXPECT_EQ(TicksPerFrame(*openhost::Time(), kNtsc30), 23543520);  // 705,600,000 x 1001 / 30000
  openhost::settings().ticksPerSecond = 0;
  EXPECT_FALSE(TicksPerFrame(*openhost::Time(), kNtsc30));
  EXPECT_FALSE(TicksPerFrame(*openhost::Time(), {2500, 100}));
  openhost::settings().ticksPerSecond = -705600000;
  EXPECT_FALSE(TicksPerFrame(*openhost::Time(), {2500, 100}));
  TimeSuite empty{};
  EXPECT_FALSE(TicksPerFrame(empty, {2500, 100}));
  EXPECT_FALSE(TicksPerFrame(*openhost::Time(), {}));
}

TEST(FrameDurationBounds, OneMillisecondToOneHundredSeconds) {
  EXPECT_TRUE(PlausibleFrameDuration(10000));
  EXPECT_FALSE(PlausibleFrameDuration(9999));
  EXPECT_TRUE(PlausibleFrameDuration(1000000000));
  EXPECT_FALSE(PlausibleFrameDuration(1000000001));
}

}  // namespace
